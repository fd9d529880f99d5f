#include "onboard_state.hpp"

#include <new>

#include "capture_input.hpp"
#include "device_list.hpp"
#include "zarn/logger.h"

namespace onboard {

namespace {

const std::string* option(const CaptureOptions& options, const char* key) {
    for (const auto& [name, value] : options)
        if (name == key) return &value;
    return nullptr;
}

}  // namespace

std::unique_ptr<onboard_camera_state> onboard_camera_init(zarn_variable* attrs, const char* objid) {
    const CameraAttributes wanted{zarn_variable_find(attrs, "CAMERA"), zarn_variable_find(attrs, "IMAGESIZE"),
                                  zarn_variable_find(attrs, "FRAMERATE")};
    PlanResult planned =
        plan_capture(wanted, current_list_options(), [] { return onboard_device_get_list(); });
    if (!planned.plan) {
        zarn_log(LOG_ERROR, "%s", planned.error.c_str());
        return nullptr;
    }
    const CapturePlan& plan = *planned.plan;
    if (const std::string* size = option(plan.options, "rtbufsize"))
        zarn_debug(4, "Real time buffer size: %s", size->c_str());
    OpenedInput opened = open_capture(plan.input, plan.url, plan.options, true);
    if (!opened.input) {
        zarn_log(LOG_ERROR, "avformat_open_input() failed");
        zarn_debug(1, "Opening '%s': %s", plan.url.c_str(), opened.error.c_str());
        return nullptr;
    }

    if (opened.input->nb_streams == 0) {
        zarn_log(LOG_ERROR, "No stream in '%s'", plan.url.c_str());
        return nullptr;
    }

    auto state = std::make_unique<onboard_camera_state>();
    state->fmt_ctx = std::move(opened.input);
    state->objid = objid;
    state->attrs = attrs;
    state->url = plan.url;
    state->framerate = plan.framerate;
    state->video_index = first_video_stream(*state->fmt_ctx);
    // The pictures are those of the stream as opened (the input may have adjusted what was asked for).
    const AVCodecParameters& stream = *state->fmt_ctx->streams[state->video_index]->codecpar;
    try {
        state->pool.emplace(
            static_cast<size_t>(plan.framerate),
            PictureShape{stream.width, stream.height, static_cast<AVPixelFormat>(stream.format)});
    } catch (const std::bad_alloc&) {
        zarn_log(LOG_ERROR, "Could not create the picture pool");
        return nullptr;
    }
    return state;
}

}  // namespace onboard
