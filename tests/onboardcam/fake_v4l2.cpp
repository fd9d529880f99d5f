#include "fake_v4l2.hpp"

#include <cerrno>
#include <cstring>

namespace onboard_test {

namespace {

constexpr int kFirstFd = 100;

int fail(int code) {
    errno = code;
    return -1;
}

const FakeFormat* format_of(const FakeNode& node, uint32_t fourcc) {
    for (const FakeFormat& format : node.formats)
        if (format.fourcc == fourcc) return &format;
    return nullptr;
}

bool covers(const FakeSize& size, uint32_t width, uint32_t height) {
    if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE)
        return size.discrete.width == width && size.discrete.height == height;
    const auto& s = size.stepwise;
    return width >= s.min_width && width <= s.max_width && height >= s.min_height && height <= s.max_height;
}

}  // namespace

std::vector<std::string> FakeV4l2::nodes() {
    std::vector<std::string> paths;
    for (const FakeNode& node : nodes_) paths.push_back(node.path);
    return paths;
}

int FakeV4l2::open(const std::string& path) {
    for (size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].path != path) continue;
        if (nodes_[i].open_fails) return fail(EBUSY);
        ++open_count_;
        return kFirstFd + static_cast<int>(i);
    }
    return fail(ENOENT);
}

void FakeV4l2::close(int fd) {
    if (node_of(fd)) ++close_count_;
}

const FakeNode* FakeV4l2::node_of(int fd) const {
    const int index = fd - kFirstFd;
    return index >= 0 && index < static_cast<int>(nodes_.size()) ? &nodes_[static_cast<size_t>(index)]
                                                                 : nullptr;
}

int FakeV4l2::ioctl(int fd, unsigned long request, void* arg) {
    const FakeNode* node = node_of(fd);
    if (!node) return fail(EBADF);
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto& cap = *static_cast<v4l2_capability*>(arg);
            std::memset(&cap, 0, sizeof cap);
            std::strncpy(reinterpret_cast<char*>(cap.driver), "fake", sizeof cap.driver);
            // A card name of the full 32 bytes carries no terminating zero, as the kernel's do.
            std::memcpy(cap.card, node->card.data(), std::min(node->card.size(), sizeof cap.card));
            cap.capabilities = node->capabilities;
            cap.device_caps = node->device_caps;
            return 0;
        }
        case VIDIOC_ENUM_FMT:
            return enum_format(*node, *static_cast<v4l2_fmtdesc*>(arg));
        case VIDIOC_ENUM_FRAMESIZES:
            return enum_size(*node, *static_cast<v4l2_frmsizeenum*>(arg));
        case VIDIOC_ENUM_FRAMEINTERVALS:
            return enum_interval(*node, *static_cast<v4l2_frmivalenum*>(arg));
        default:
            return fail(ENOTTY);
    }
}

int FakeV4l2::enum_format(const FakeNode& node, v4l2_fmtdesc& desc) const {
    if (desc.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc.index >= node.formats.size()) return fail(EINVAL);
    const FakeFormat& format = node.formats[desc.index];
    desc.pixelformat = format.fourcc;
    desc.flags = format.flags;
    return 0;
}

int FakeV4l2::enum_size(const FakeNode& node, v4l2_frmsizeenum& size) const {
    const FakeFormat* format = format_of(node, size.pixel_format);
    if (!format || size.index >= format->sizes.size()) return fail(EINVAL);
    const FakeSize& answer = format->sizes[size.index];
    size.type = answer.type;
    if (answer.type == V4L2_FRMSIZE_TYPE_DISCRETE)
        size.discrete = answer.discrete;
    else
        size.stepwise = answer.stepwise;
    return 0;
}

int FakeV4l2::enum_interval(const FakeNode& node, v4l2_frmivalenum& interval) const {
    const FakeFormat* format = format_of(node, interval.pixel_format);
    if (!format) return fail(EINVAL);
    for (const FakeSize& size : format->sizes) {
        if (!covers(size, interval.width, interval.height)) continue;
        if (size.intervals_unsupported) return fail(ENOTTY);
        if (interval.index >= size.intervals.size()) return fail(EINVAL);
        const FakeInterval& answer = size.intervals[interval.index];
        interval.type = answer.type;
        if (answer.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            interval.discrete = answer.discrete;
        } else {
            interval.stepwise.min = answer.min;
            interval.stepwise.max = answer.max;
            interval.stepwise.step = {1, 1};
        }
        return 0;
    }
    return fail(EINVAL);
}

}  // namespace onboard_test
