// The URL camera's device state and the functions of its device interface. One state serves one loop run:
// the host destroys it and creates a new one to start the camera again.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "stream_state.hpp"
#include "url_config.hpp"
#include "urlcam_state.hpp"
#include "zarn/config.h"
#include "zarn/cxx/ffmpeg.hpp"
#include "zarn/device.h"
#include "zarn/discovery.h"

namespace zarn::urlcam {

struct UrlCamera {
    explicit UrlCamera(zarn_variable* attributes, const char* object_id) : attrs(attributes) {
        shared.objid = object_id;
        shared.verbose_from_options();
    }

    CameraShared shared;             // stop/verbose flags (other threads), object id, pending KLV records
    zarn_variable* attrs = nullptr;  // borrowed until destroy
    StreamStatistics statistics;     // read by url_stats from another thread
    // Raised by url_stop for an RTSP input, so that the read failure it causes is not reported as an error.
    std::atomic<bool> rtsp_stop{false};
    std::atomic<bool> is_rtsp{false};

    // Loop thread only.
    std::optional<OpenConfig> config;
    zarn::cxx::AvInput input;
    int64_t probe_start_s = 0;                    // wall-clock second a probe started, 0 for a camera
    int64_t probe_limit_s = kDefaultProbeLimitS;  // a probe gives up this long after its start
    std::string error_text;                       // what a probe reports
    bool force_tcp = false;                       // a probe: RTSP over TCP whatever RTP_OVER_TCP says
    std::optional<StreamChoice> chosen;           // the streams the loop selected
    bool audio_unusable = false;  // the audio stream's codec is unknown: no audio frame will come

    bool stopping() const noexcept { return shared.stopping(); }
    bool verbose() const noexcept { return shared.verbose_on(); }
    unsigned long long objid_hex() const noexcept { return objid_number(shared.objid); }
};

// Reads the attributes, sets the options and opens the input. 0, -1 for a configuration error, or FFmpeg's
// code of the failed call.
int pre_loop(UrlCamera& camera);

// Chooses the streams and reads packets until stopped or failed: 0, AVERROR_STREAM_NOT_FOUND or
// AVERROR_INPUT_CHANGED.
int stream_loop(UrlCamera& camera, zarn_deliver_fn deliver, void* deliver_data);

// The device interface.
int url_init(zarn_variable* attrs, const char* objid, void** state);
int url_loop(void* state, zarn_deliver_fn deliver, void* deliver_data);
void url_stop(void* state);
zarn_device_stats url_stats(void* state);
zarn_discovery_item* url_probe(zarn_variable* args, char** error);
int url_control(void* state, zarn_control_msg* msg, char** error);
void url_destroy(void* state);

}  // namespace zarn::urlcam
