// The capture platform layer's view of the machine: the cameras it can open and the raw picture formats each
// offers. Every platform fills the same records: Linux from V4L2 nodes and the lavfi test pattern (Windows
// would fill them from DirectShow's video input category through COM, one device per moniker).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace onboard {

// At most this many devices are listed, and at most kMaxFormats formats per device; formats past that are
// not recorded.
inline constexpr std::size_t kMaxDevices = 127;
inline constexpr std::size_t kMaxFormats = 64;

// One raw picture format a device delivers.
struct onboard_format {
    int width = 0;
    int height = 0;
    float framerate = 0.0f;  // frames per second; 0 when the device does not tell
    AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;

    bool operator==(const onboard_format&) const = default;
};

// Which FFmpeg input captures from a device.
enum class CaptureInput {
    v4l2,         // a V4L2 node, opened by its path
    test_pattern  // FFmpeg's lavfi test source; its URL is the filter graph
};

struct onboard_device {
    std::string name;  // the device's identity: the CAMERA attribute names it (several may share one name)
    std::string path;  // what the input opens: the node's path ("/dev/video0"); empty for the test pattern
    CaptureInput input = CaptureInput::v4l2;
    std::vector<onboard_format> formats;  // in the order found; 1 to kMaxFormats in a listed device
};

// The result of listing: the devices found, or an error text when the machine could not be asked at all.
struct DeviceList {
    std::vector<onboard_device> devices;
    std::string error;  // empty unless listing failed before the first device

    bool failed() const noexcept { return !error.empty(); }
};

// FFmpeg's name of the input that captures from a device ("video4linux2" or "lavfi").
const char* input_format_name(CaptureInput input) noexcept;

}  // namespace onboard
