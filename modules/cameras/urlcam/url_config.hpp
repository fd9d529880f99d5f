// Reading a URL camera's attributes before the input is opened: the URL and its scheme, the URL as messages
// show it, the transport and media choices, and the FFmpeg options in the order they are set.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_lines.hpp"

namespace zarn::urlcam {

enum class UrlScheme { rtsp, http, udp, rtp };

// By the URL's first characters: "rtsp", "http" (https too), "udp", "rtp"; none for anything else.
std::optional<UrlScheme> url_scheme(std::string_view url) noexcept;

// The URL with its user information replaced by "X" characters (same length), so that messages never show
// credentials. The user information runs from "://" to the last "@" before the path; without an "@" there,
// to the first "@" after "://". Fewer than two characters stay as they are.
std::string display_url(std::string_view url);

// An attribute's value, or null when the attribute is absent (the host's zarn_variable_find).
using AttributeLookup = std::function<const char*(const char* name)>;

struct OpenConfig {
    std::string url;          // handed to FFmpeg unchanged
    std::string display_url;  // used in every message
    UrlScheme scheme = UrlScheme::rtsp;
    bool probe_url = false;  // the URL came from PROBEURL: the probe's option set
    bool is_rtsp = false;
    const char* transport = "udp";  // RTSP lower transport: "udp" or "tcp"
    bool audio_enabled = false;
    bool follow_rtp_time = true;
    const char* media_types = "video";  // DEVURL only: "video" or "video+audio"
};

// The configuration, or none after an ERROR line (missing URL, unsupported scheme, no RTSP support).
// `force_audio_env` is ZARN_FORCE_DEVICE_AUDIO (null when unset); `rtsp_supported` tells whether FFmpeg has
// its "rtsp" input.
std::optional<OpenConfig> read_open_config(const AttributeLookup& attribute, const char* force_audio_env,
                                           bool rtsp_supported, LogLines& log);

// One FFmpeg option, as av_dict_set (text) or av_dict_set_int (number) sets it.
struct FfmpegOption {
    std::string key;
    bool is_number = false;
    std::string text;
    int64_t number = 0;
    const char* failure_format = "";  // ERROR when setting fails: filled with av_strerror's text and the code
    std::string debug_before;         // DEBUG (level 4) line written just before the option is set, if any
};

// The options in the order they are set, for an opened configuration and the host's version text.
std::vector<FfmpegOption> ffmpeg_options(const OpenConfig& config, const char* host_version);

// Time limits, in seconds, that the host may change through host variables of these names (the runner sets
// them from its [general] settings): a camera without key frames for this long restarts its stream; a probe
// gives up after this long.
inline constexpr const char* kKeyFrameLimitVariable = "urlcam_key_frame_timeout";
inline constexpr const char* kProbeLimitVariable = "urlcam_probe_timeout";
inline constexpr int64_t kDefaultKeyFrameLimitS = 30;
inline constexpr int64_t kDefaultProbeLimitS = 10;

// A limit from a host variable's text: a whole number of seconds from 1 up, else `fallback` (also when the
// variable is not set).
int64_t limit_seconds(const char* text, int64_t fallback) noexcept;

// What FFmpeg's interrupt callback answers.
enum class Interrupt {
    go_on,          // 0
    stop,           // the stop flag is set (DEBUG "Interrupt blocking operations")
    probe_timeout,  // a probe ran for its limit (WARNING "Stream timed out"; the caller sets stop)
};
// `probe_limit_s`: whole seconds since probe_start_s after which a probe times out.
Interrupt interrupt_decision(bool stop, int64_t probe_start_s, int64_t now_s, const std::string& display,
                             LogLines& log, int64_t probe_limit_s = kDefaultProbeLimitS);

}  // namespace zarn::urlcam
