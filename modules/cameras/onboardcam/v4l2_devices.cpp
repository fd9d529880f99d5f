#include "v4l2_devices.hpp"

#include <linux/videodev2.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "v4l2_pixfmt.hpp"

namespace onboard {

namespace {

// An open node, closed on every path out.
class Node {
  public:
    Node(V4l2Io& io, const std::string& path) : io_(io), fd_(io.open(path)) {}
    ~Node() {
        if (fd_ >= 0) io_.close(fd_);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    bool is_open() const noexcept { return fd_ >= 0; }
    template <typename T>
    bool query(unsigned long request, T& arg) {
        return io_.ioctl(fd_, request, &arg) == 0;
    }

  private:
    V4l2Io& io_;
    int fd_;
};

// Sizes offered by many cameras; a stepwise range lists those that fall on its steps.
constexpr std::array<std::pair<int, int>, 14> kCommonSizes{{{160, 120},
                                                            {176, 144},
                                                            {320, 240},
                                                            {352, 288},
                                                            {640, 360},
                                                            {640, 480},
                                                            {800, 600},
                                                            {1024, 768},
                                                            {1280, 720},
                                                            {1280, 960},
                                                            {1280, 1024},
                                                            {1920, 1080},
                                                            {2560, 1440},
                                                            {3840, 2160}}};

bool on_steps(unsigned value, unsigned min, unsigned max, unsigned step) {
    if (value < min || value > max) return false;
    return step == 0 || (value - min) % step == 0;
}

std::string card_name(const v4l2_capability& cap) {
    const char* card = reinterpret_cast<const char*>(cap.card);
    return std::string(card, strnlen(card, sizeof cap.card));
}

// The capabilities of the node itself (a driver exposing several nodes reports their union in
// `capabilities`).
uint32_t node_caps(const v4l2_capability& cap) {
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

std::vector<std::pair<int, int>> frame_sizes(Node& node, uint32_t fourcc) {
    std::vector<std::pair<int, int>> sizes;
    for (uint32_t index = 0;; ++index) {
        v4l2_frmsizeenum size{};
        size.index = index;
        size.pixel_format = fourcc;
        if (!node.query(VIDIOC_ENUM_FRAMESIZES, size)) break;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            sizes.emplace_back(static_cast<int>(size.discrete.width), static_cast<int>(size.discrete.height));
            continue;
        }
        // Stepwise and continuous ranges are a single entry.
        const auto& s = size.stepwise;
        const bool continuous = size.type == V4L2_FRMSIZE_TYPE_CONTINUOUS;
        return sizes_in_range(s.min_width, s.max_width, continuous ? 1 : s.step_width, s.min_height,
                              s.max_height, continuous ? 1 : s.step_height);
    }
    return sizes;
}

// Frame rates of one size: every discrete interval, or the fastest of a range. Intervals with a zero
// numerator say nothing and are passed over. A driver that cannot enumerate intervals gives one unknown (0)
// rate, so that the size is still listed.
std::vector<float> frame_rates(Node& node, uint32_t fourcc, int width, int height) {
    std::vector<float> rates;
    for (uint32_t index = 0;; ++index) {
        v4l2_frmivalenum interval{};
        interval.index = index;
        interval.pixel_format = fourcc;
        interval.width = static_cast<uint32_t>(width);
        interval.height = static_cast<uint32_t>(height);
        if (!node.query(VIDIOC_ENUM_FRAMEINTERVALS, interval)) {
            if (index == 0) rates.push_back(0.0f);
            break;
        }
        const v4l2_fract& fastest =
            interval.type == V4L2_FRMIVAL_TYPE_DISCRETE ? interval.discrete : interval.stepwise.min;
        if (fastest.numerator != 0)
            rates.push_back(static_cast<float>(static_cast<double>(fastest.denominator) / fastest.numerator));
        if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
    }
    return rates;
}

void add_formats(Node& node, std::vector<onboard_format>& formats) {
    for (uint32_t index = 0; formats.size() < kMaxFormats; ++index) {
        v4l2_fmtdesc desc{};
        desc.index = index;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (!node.query(VIDIOC_ENUM_FMT, desc)) return;
        if (desc.flags & V4L2_FMT_FLAG_COMPRESSED) continue;
        const AVPixelFormat pix_fmt = pix_fmt_of_fourcc(desc.pixelformat);
        if (pix_fmt == AV_PIX_FMT_NONE) continue;
        for (const auto& [width, height] : frame_sizes(node, desc.pixelformat)) {
            for (float rate : frame_rates(node, desc.pixelformat, width, height)) {
                if (formats.size() == kMaxFormats) return;
                formats.push_back({width, height, rate, pix_fmt});
            }
        }
    }
}

}  // namespace

std::vector<std::pair<int, int>> sizes_in_range(unsigned min_width, unsigned max_width, unsigned step_width,
                                                unsigned min_height, unsigned max_height,
                                                unsigned step_height) {
    std::vector<std::pair<int, int>> sizes;
    if (max_width == 0 || max_height == 0 || min_width > max_width || min_height > max_height) return sizes;
    for (const auto& [w, h] : kCommonSizes) {
        if (on_steps(static_cast<unsigned>(w), min_width, max_width, step_width) &&
            on_steps(static_cast<unsigned>(h), min_height, max_height, step_height))
            sizes.emplace_back(w, h);
    }
    const std::pair<int, int> largest{static_cast<int>(max_width), static_cast<int>(max_height)};
    if (sizes.empty() || sizes.back() != largest) sizes.push_back(largest);
    return sizes;
}

std::size_t list_v4l2_devices(V4l2Io& io, std::vector<onboard_device>& out, std::size_t limit) {
    const std::vector<std::string> paths = io.nodes();
    for (const std::string& path : paths) {
        if (out.size() >= limit) break;
        Node node(io, path);
        if (!node.is_open()) {
            std::fprintf(stderr, "Could not open %s: %s\n", path.c_str(), std::strerror(errno));
            continue;
        }
        v4l2_capability cap{};
        if (!node.query(VIDIOC_QUERYCAP, cap)) {
            std::fprintf(stderr, "Could not query %s: %s\n", path.c_str(), std::strerror(errno));
            continue;
        }
        // Metadata and output nodes of a camera carry its card name too; only capture nodes are cameras.
        if (!(node_caps(cap) & V4L2_CAP_VIDEO_CAPTURE)) continue;
        onboard_device device{card_name(cap), path, CaptureInput::v4l2, {}};
        add_formats(node, device.formats);
        if (!device.formats.empty()) out.push_back(std::move(device));
    }
    return paths.size();
}

}  // namespace onboard
