// The few system calls V4L2 enumeration makes, behind an interface so that enumeration runs against
// scripted answers as well as against the kernel.
#pragma once

#include <string>
#include <vector>

namespace onboard {

class V4l2Io {
  public:
    virtual ~V4l2Io() = default;
    // Paths of the video nodes to look at, in the order to list them.
    virtual std::vector<std::string> nodes() = 0;
    // A descriptor, or -1 with errno set.
    virtual int open(const std::string& path) = 0;
    // 0, or -1 with errno set (EINVAL past the last entry of an enumeration).
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void close(int fd) = 0;
};

// The kernel's V4L2 nodes: /dev/video<N>, ordered by N.
class SystemV4l2Io final : public V4l2Io {
  public:
    explicit SystemV4l2Io(std::string dev_dir = "/dev") : dev_dir_(std::move(dev_dir)) {}
    std::vector<std::string> nodes() override;
    int open(const std::string& path) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void close(int fd) override;

  private:
    std::string dev_dir_;
};

}  // namespace onboard
