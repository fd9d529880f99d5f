// What a configured camera captures: its attributes checked, the device and format chosen from the device
// list, and the FFmpeg input, URL and options that open it; also the encoder settings for its pictures.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "capture_device.hpp"
#include "device_list.hpp"

namespace onboard {

// Options for the capture input, in the order they are set.
using CaptureOptions = std::vector<std::pair<std::string, std::string>>;

// The device attributes the camera reads (null when missing; borrowed).
struct CameraAttributes {
    const char* camera = nullptr;      // CAMERA: a device name from the list
    const char* image_size = nullptr;  // IMAGESIZE: "WxH"
    const char* framerate = nullptr;   // FRAMERATE: decimal; integer part 1 to 100
};

struct CapturePlan {
    CaptureInput input = CaptureInput::v4l2;
    std::string url;  // the node's path, or the test pattern's graph
    int width = 0;
    int height = 0;
    AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;
    int framerate = 0;           // integer part of FRAMERATE: pool size and encoder rate
    double framerate_value = 0;  // FRAMERATE in full: the input's rate and buffer size
    CaptureOptions options;
};

// A plan, or the ERROR text that says why there is none.
struct PlanResult {
    std::optional<CapturePlan> plan;
    std::string error;
};

// Checks the attributes and chooses the capture, in this order: the platform's inputs, the attributes, the
// device list (asked only once the attributes are good), the first listed device of that name with a
// format of the requested size. Frame rate and pixel format play no part in the choice.
PlanResult plan_capture(const CameraAttributes& attrs, const ListOptions& platform,
                        const std::function<DeviceList()>& get_list);

// The real-time buffer size for a rate and picture size: rate x width x height x 2 bytes, at most INT_MAX.
int rtbufsize_for(double framerate, int width, int height) noexcept;

struct EncoderSettings {
    int fps = 0;
    int bitrate = 0;  // bits per second
};
// H.264 encoder settings for pictures of the given height at the camera's integer rate.
EncoderSettings encoder_settings(int height, int framerate) noexcept;

// The NOTICE a capture logs when its stream starts.
std::string started_notice(const std::string& url, int width, int height, int framerate,
                           AVPixelFormat pix_fmt, AVRational time_base);

}  // namespace onboard
