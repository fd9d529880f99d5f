// A scripted V4L2 machine: nodes described by tables answer VIDIOC_QUERYCAP, VIDIOC_ENUM_FMT,
// VIDIOC_ENUM_FRAMESIZES and VIDIOC_ENUM_FRAMEINTERVALS as a driver does (EINVAL past the last entry).
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "v4l2_io.hpp"

namespace onboard_test {

// One frame-interval answer: discrete, or a stepwise/continuous range.
struct FakeInterval {
    uint32_t type = V4L2_FRMIVAL_TYPE_DISCRETE;
    v4l2_fract discrete{};    // discrete interval
    v4l2_fract min{}, max{};  // range
};
inline FakeInterval interval(uint32_t numerator, uint32_t denominator) {
    return {V4L2_FRMIVAL_TYPE_DISCRETE, {numerator, denominator}, {}, {}};
}

// One frame-size answer with the intervals it offers.
struct FakeSize {
    uint32_t type = V4L2_FRMSIZE_TYPE_DISCRETE;
    v4l2_frmsize_discrete discrete{};
    v4l2_frmsize_stepwise stepwise{};
    std::vector<FakeInterval> intervals;
    bool intervals_unsupported = false;  // VIDIOC_ENUM_FRAMEINTERVALS fails with ENOTTY
};
inline FakeSize discrete(uint32_t width, uint32_t height, std::vector<FakeInterval> intervals) {
    FakeSize size;
    size.discrete = {width, height};
    size.intervals = std::move(intervals);
    return size;
}

struct FakeFormat {
    uint32_t fourcc = 0;
    uint32_t flags = 0;  // V4L2_FMT_FLAG_COMPRESSED, ...
    std::vector<FakeSize> sizes;
};

struct FakeNode {
    std::string path;
    std::string card;
    uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
    uint32_t device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::vector<FakeFormat> formats;
    bool open_fails = false;
};

class FakeV4l2 final : public onboard::V4l2Io {
  public:
    explicit FakeV4l2(std::vector<FakeNode> nodes) : nodes_(std::move(nodes)) {}

    std::vector<std::string> nodes() override;
    int open(const std::string& path) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void close(int fd) override;

    int open_count() const { return open_count_; }
    int close_count() const { return close_count_; }

  private:
    const FakeNode* node_of(int fd) const;
    int enum_format(const FakeNode& node, v4l2_fmtdesc& desc) const;
    int enum_size(const FakeNode& node, v4l2_frmsizeenum& size) const;
    int enum_interval(const FakeNode& node, v4l2_frmivalenum& interval) const;

    std::vector<FakeNode> nodes_;
    int open_count_ = 0;
    int close_count_ = 0;
};

}  // namespace onboard_test
