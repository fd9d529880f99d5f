#include "v4l2_io.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <utility>

namespace onboard {

namespace {

// N of a "videoN" entry, or -1 for anything else.
long node_number(std::string_view name) {
    constexpr std::string_view prefix = "video";
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return -1;
    long number = -1;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    auto [end, ec] = std::from_chars(first, last, number);
    return ec == std::errc() && end == last ? number : -1;
}

}  // namespace

std::vector<std::string> SystemV4l2Io::nodes() {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dev_dir_, ec)) {
        long n = node_number(entry.path().filename().native());
        if (n >= 0) found.emplace_back(n, entry.path().native());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    paths.reserve(found.size());
    for (auto& [n, path] : found) paths.push_back(std::move(path));
    return paths;
}

int SystemV4l2Io::open(const std::string& path) {
    // Non-blocking: enumeration never waits for a busy device.
    return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

int SystemV4l2Io::ioctl(int fd, unsigned long request, void* arg) {
    int rc;
    do {
        rc = ::ioctl(fd, request, arg);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

void SystemV4l2Io::close(int fd) {
    ::close(fd);
}

}  // namespace onboard
