// Opening the input: the attributes, the FFmpeg options in their order, and the interrupt callback that lets
// a stop from another thread end a blocking FFmpeg call.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host_log.hpp"
#include "url_camera.hpp"
#include "zarn/utils.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace zarn::urlcam {
namespace {

// FFmpeg polls this during blocking calls with the camera that pre_loop set as opaque; returning 1
// aborts the call.
int interrupt_cb(void* opaque) {
    auto& camera = *static_cast<UrlCamera*>(opaque);
    // With no stop requested and no probe running (probe_start_s is 0), it returns without
    // building a log or reading the clock.
    if (!camera.stopping() && camera.probe_start_s == 0) return 0;  // the common case, without a log
    LogLines log;
    const Interrupt decision = interrupt_decision(
        camera.stopping(), camera.probe_start_s, static_cast<int64_t>(time(nullptr)),
        camera.config ? camera.config->display_url : std::string(), log, camera.probe_limit_s);
    write_lines(log);
    switch (decision) {
        case Interrupt::go_on:
            return 0;
        case Interrupt::probe_timeout:
            // A probe timeout also records the error and asks the shared state to stop, so the
            // loop ends as well as the FFmpeg call.
            camera.error_text = "Stream timed out";
            camera.shared.request_stop();
            return 1;
        case Interrupt::stop:
            return 1;
    }
    // Reached only for a value outside the enum; the call is aborted then.
    return 1;
}

// Sets one option; FFmpeg's code (with the ERROR line) when it fails.
int set_option(zarn::cxx::AvDict& options, const FfmpegOption& option, LogLines& log) {
    if (!option.debug_before.empty()) log.at().debug(4, "%s", option.debug_before.c_str());
    const int rc = option.is_number ? av_dict_set_int(options.slot(), option.key.c_str(), option.number, 0)
                                    : av_dict_set(options.slot(), option.key.c_str(), option.text.c_str(), 0);
    if (rc < 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // failure_format comes from the option's data, so the non-literal format warning is
        // silenced here; it takes the error text, then the code.
        log.at().error(option.failure_format, zarn::cxx::av_error_text(rc).c_str(), rc);
#pragma GCC diagnostic pop
    }
    return rc;
}

}  // namespace

int pre_loop(UrlCamera& camera) {
    LogLines log;
    // When force_tcp is set, RTP_OVER_TCP reads as "on" whatever the attributes hold.
    const auto attribute = [&camera](const char* name) -> const char* {
        if (camera.force_tcp && std::strcmp(name, "RTP_OVER_TCP") == 0) return "on";
        return zarn_variable_find(camera.attrs, name);
    };
    const AVInputFormat* rtsp_format = av_find_input_format("rtsp");
    // No config means the attributes were refused: their lines are written and the open fails with
    // -1.
    camera.config =
        read_open_config(attribute, getenv("ZARN_FORCE_DEVICE_AUDIO"), rtsp_format != nullptr, log);
    if (!camera.config) {
        write_lines(log);
        return -1;
    }
    const OpenConfig& config = *camera.config;

    zarn::cxx::AvDict options;
    // Options are set in the order ffmpeg_options gives. The first failure writes the lines
    // gathered so far and returns FFmpeg's negative code.
    for (const FfmpegOption& option : ffmpeg_options(config, zarn_get_version())) {
        if (const int rc = set_option(options, option, log); rc < 0) {
            write_lines(log);
            return rc;
        }
    }
    write_lines(log);

    AVFormatContext* context = avformat_alloc_context();
    if (!context) {
        zarn_log(LOG_ERROR, "Could not open URL: '%s': %s (%d)\n", config.display_url.c_str(),
                 zarn::cxx::av_error_text(AVERROR(ENOMEM)).c_str(), AVERROR(ENOMEM));
        return AVERROR(ENOMEM);
    }
    // The interrupt callback is installed before avformat_open_input, so a stop from another
    // thread can end a blocking open.
    context->flags |= AVFMT_FLAG_NOBUFFER;
    context->interrupt_callback.callback = interrupt_cb;
    context->interrupt_callback.opaque = &camera;
    camera.is_rtsp.store(config.is_rtsp, std::memory_order_relaxed);
    zarn_debug(4, "Opening URL: %s\n", config.display_url.c_str());

    // On failure avformat_open_input frees the context itself.
    const int rc = avformat_open_input(&context, config.url.c_str(), config.is_rtsp ? rtsp_format : nullptr,
                                       options.slot());
    // The context is already freed here, so it is not stored.
    if (rc < 0) {
        zarn_log(LOG_ERROR, "Could not open URL: '%s': %s (%d)\n", config.display_url.c_str(),
                 zarn::cxx::av_error_text(rc).c_str(), rc);
        return rc;
    }
    // camera.input takes the context only once the open has succeeded.
    camera.input.reset(context);
    return 0;
}

}  // namespace zarn::urlcam
