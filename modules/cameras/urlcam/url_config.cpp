#include "url_config.hpp"

#include <charconv>
#include <cstring>

#include <strings.h>

#include <algorithm>

#include <cstdio>

namespace zarn::urlcam {

namespace {

bool begins_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool equals_ignoring_case(const char* value, const char* word) {
    return value && strcasecmp(value, word) == 0;
}

FfmpegOption text_option(std::string key, std::string value, const char* failure) {
    FfmpegOption option;
    option.key = std::move(key);
    option.text = std::move(value);
    option.failure_format = failure;
    return option;
}

FfmpegOption number_option(std::string key, int64_t value, const char* failure) {
    FfmpegOption option;
    option.key = std::move(key);
    option.is_number = true;
    option.number = value;
    option.failure_format = failure;
    return option;
}

}  // namespace

std::optional<UrlScheme> url_scheme(std::string_view url) noexcept {
    if (begins_with(url, "rtsp")) return UrlScheme::rtsp;
    if (begins_with(url, "http")) return UrlScheme::http;
    if (begins_with(url, "udp")) return UrlScheme::udp;
    if (begins_with(url, "rtp")) return UrlScheme::rtp;
    return std::nullopt;
}

std::string display_url(std::string_view url) {
    std::string shown(url);
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return shown;
    const size_t from = scheme_end + 3;
    // A password may hold an "@" of its own: the user information ends at the last "@" of the authority.
    const size_t authority_end = std::min(url.find_first_of("/?#", from), url.size());
    size_t at = url.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < from) at = url.find('@', from);
    if (at == std::string_view::npos || at - from < 2) return shown;
    for (size_t i = from; i < at; ++i) shown[i] = 'X';
    return shown;
}

std::optional<OpenConfig> read_open_config(const AttributeLookup& attribute, const char* force_audio_env,
                                           bool rtsp_supported, LogLines& log) {
    OpenConfig config;
    const char* url = attribute("DEVURL");
    if (!url) {
        url = attribute("PROBEURL");
        config.probe_url = url != nullptr;
    }
    if (!url) {
        log.at().error("DEVURL|PROBEURL does not exist in the config\n");
        return std::nullopt;
    }
    config.url = url;

    const auto scheme = url_scheme(config.url);
    if (scheme == UrlScheme::rtsp && !rtsp_supported) {
        log.at().error("RTSP is not supported for this platform\n");
        return std::nullopt;
    }
    if (!scheme) {
        log.at().error("Protocol is not supported for this platform\n");
        return std::nullopt;
    }
    config.scheme = *scheme;
    config.is_rtsp = *scheme == UrlScheme::rtsp;
    config.display_url = display_url(config.url);

    const char* over_tcp = attribute("RTP_OVER_TCP");
    config.transport = (over_tcp && !equals_ignoring_case(over_tcp, "off")) ? "tcp" : "udp";

    if (config.probe_url) {
        config.audio_enabled = true;
    } else {
        config.audio_enabled = equals_ignoring_case(attribute("AUDIO"), "on") || force_audio_env != nullptr;
        config.media_types = config.audio_enabled ? "video+audio" : "video";
        log.at().debug(4, "Allowed media types: %s\n", config.media_types);
    }

    const char* rtp_time = attribute("RTP_TIME");
    config.follow_rtp_time = !(rtp_time && !equals_ignoring_case(rtp_time, "on"));
    return config;
}

std::vector<FfmpegOption> ffmpeg_options(const OpenConfig& config, const char* host_version) {
    std::vector<FfmpegOption> options;
    const bool camera = !config.probe_url;
    if (camera) {
        options.push_back(text_option("allowed_media_types", config.media_types,
                                      "Failed to set: allowed_media_types: %s (%d)\n"));
    }
    char agent[128];
    std::snprintf(agent, sizeof agent, "Corvane Brill v%s", host_version ? host_version : "");
    options.push_back(text_option("user_agent", agent, "Failed to set: user_agent: %s (%d)\n"));
    options.push_back(number_option("timeout", 4000000, "Failed to set: timeout: %s (%d)\n"));
    if (!camera) {
        options.push_back(text_option("allowed_media_types", "video+audio",
                                      "Failed to set: allowed_media_types: %s (%d)\n"));
    }
    if (config.is_rtsp) {
        auto transport =
            text_option("rtsp_transport", config.transport, "Failed to set: rtsp_transport: %s (%d)\n");
        if (camera) transport.debug_before = std::string("RTP Transport: ") + config.transport + "\n";
        options.push_back(std::move(transport));
        if (camera) {
            options.push_back(
                number_option("reorder_queue_size", 300, "Failed to set: reorder_queue_size: %s (%d)\n"));
            options.push_back(number_option("buffer_size", 300000, "Failed to set: buffer_size: %s (%d)\n"));
        }
    }
    if (config.scheme == UrlScheme::udp) {
        options.push_back(number_option("fifo_size", 65536, "Failed to set: fifo_size: %s (%d)\n"));
        options.push_back(number_option("pkt_size", 1500, "Failed to set: pkt_size: %s (%d)\n"));
    }
    return options;
}

int64_t limit_seconds(const char* text, int64_t fallback) noexcept {
    if (!text || !*text) return fallback;
    int64_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [rest, error] = std::from_chars(text, end, value);
    if (error != std::errc() || rest != end || value < 1) return fallback;
    return value;
}

Interrupt interrupt_decision(bool stop, int64_t probe_start_s, int64_t now_s, const std::string& display,
                             LogLines& log, int64_t probe_limit_s) {
    if (stop) {
        log.at().debug(4, "Interrupt blocking operations\n");
        return Interrupt::stop;
    }
    if (probe_start_s != 0 && now_s - probe_start_s >= probe_limit_s) {
        log.at().warning("Stream timed out: %s\n", display.c_str());
        return Interrupt::probe_timeout;
    }
    return Interrupt::go_on;
}

}  // namespace zarn::urlcam
