#include "capture_plan.hpp"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "test_pattern.hpp"
#include "text_format.hpp"

namespace onboard {

namespace {

PlanResult fail(std::string text) {
    return {std::nullopt, std::move(text)};
}

struct Choice {
    const onboard_device* device = nullptr;
    const char* pix_fmt_name = nullptr;
};

// The first device named `camera` whose first format of the requested size has a pixel format FFmpeg
// names; a device whose format of that size has none is passed over as a whole.
Choice choose(const DeviceList& list, const char* camera, int width, int height) {
    for (const onboard_device& device : list.devices) {
        if (device.name != camera) continue;
        for (const onboard_format& format : device.formats) {
            if (format.width != width || format.height != height) continue;
            if (const char* name = av_get_pix_fmt_name(format.pix_fmt)) return {&device, name};
            break;
        }
    }
    return {};
}

}  // namespace

int rtbufsize_for(double framerate, int width, int height) noexcept {
    const double bytes = framerate * static_cast<double>(static_cast<int64_t>(width) * height) * 2;
    if (!(bytes < static_cast<double>(INT_MAX))) return INT_MAX;
    return bytes > 0 ? static_cast<int>(bytes) : 0;
}

PlanResult plan_capture(const CameraAttributes& attrs, const ListOptions& platform,
                        const std::function<DeviceList()>& get_list) {
    if (!platform.v4l2_input && !platform.lavfi_input)
        return fail("ONBOARD device is not supported for this platform");
    if (!attrs.camera) return fail("CAMERA does not exist in the config");
    if (!attrs.image_size) return fail("IMAGESIZE does not exist in the config");
    int width = 0;
    int height = 0;
    if (std::sscanf(attrs.image_size, "%dx%d", &width, &height) != 2)
        return fail(text_printf("Invalid IMAGESIZE: '%s'. Expected WxH", attrs.image_size));
    if (!attrs.framerate) return fail("FRAMERATE does not exist in the config");
    const int framerate = std::atoi(attrs.framerate);
    if (framerate > 100 || framerate < 1)
        return fail(text_printf("Invalid FRAMERATE: '%s'", attrs.framerate));

    const DeviceList list = get_list();
    if (list.failed()) return fail(text_printf("Could not get devices: %s", list.error.c_str()));
    if (list.devices.empty()) return fail("No devices were found");
    const Choice choice = choose(list, attrs.camera, width, height);
    if (!choice.device) return fail("No usable pixel format found");

    CapturePlan plan;
    plan.input = choice.device->input;
    plan.width = width;
    plan.height = height;
    plan.pix_fmt = av_get_pix_fmt(choice.pix_fmt_name);
    plan.framerate = framerate;
    plan.framerate_value = std::atof(attrs.framerate);
    const std::string rate_text = text_printf("%.3f", plan.framerate_value);
    plan.url = plan.input == CaptureInput::test_pattern
                   ? test_pattern_graph(width, height, choice.pix_fmt_name, rate_text)
                   : choice.device->path;
    plan.options = {
        {"video_size", attrs.image_size},
        {"pixel_format", choice.pix_fmt_name},
        {"framerate", rate_text},
        // A generic input option: every input takes it.
        {"rtbufsize", std::to_string(rtbufsize_for(plan.framerate_value, width, height))},
    };
    return {std::move(plan), {}};
}

EncoderSettings encoder_settings(int height, int framerate) noexcept {
    int bitrate = 1000000;
    if (height > 1000)
        bitrate = 3000000;
    else if (height >= 701)
        bitrate = 1500000;
    return {framerate, bitrate};
}

std::string started_notice(const std::string& url, int width, int height, int framerate,
                           AVPixelFormat pix_fmt, AVRational time_base) {
    const char* name = av_get_pix_fmt_name(pix_fmt);
    return text_printf("Started stream from '%s': %dx%d/%0.3f/%s, time base:%d/%d", url.c_str(), width,
                       height, static_cast<double>(static_cast<float>(framerate)), name ? name : "(null)",
                       time_base.num, time_base.den);
}

}  // namespace onboard
