// FFmpeg's own messages through the host logger: mapped levels, the host's debug gating, whole lines.
extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "host_internal.hpp"
#include "zarn/logger.h"

namespace {

// FFmpeg's lines carry the name of the component that wrote them (`h264`, `mpegts`, `libx264`, ...) as the
// function; debug levels are set for all of them as "ffmpeg", or for one component by its name.
constexpr const char* kModule = "ffmpeg";

// What a decoder says while it waits for its first key frame (a stream joined mid-way, an RTSP start): the
// pictures before it reference parameter sets or frames it has not seen yet. Expected, so debug lines.
constexpr std::string_view kStartupNoise[] = {
    "non-existing PPS",          "non-existing SPS",
    "decode_slice_header error", "no frame!",
    "PPS id out of range",       "Could not find ref with POC",
    "Missing reference picture", "reference picture missing during reorder",
    "mmco: unref short failure",
};

constexpr int kStartupNoiseDebugLevel = 2;

bool is_startup_noise(std::string_view text) {
    for (auto noise : kStartupNoise)
        if (text.starts_with(noise)) return true;
    return false;
}

// The host level of an FFmpeg level; `debug` is the debug level a DEBUG line needs.
struct Mapped {
    int level;
    int debug;
};

Mapped map_level(int av_level) {
    if (av_level <= AV_LOG_ERROR) return {ZARN_LOG_LEVEL_ERROR, 0};
    if (av_level <= AV_LOG_WARNING) return {ZARN_LOG_LEVEL_WARNING, 0};
    // Information (stream dumps, encoder statistics) is chatter for the host: debug lines.
    if (av_level <= AV_LOG_INFO) return {ZARN_LOG_LEVEL_DEBUG, 1};
    if (av_level <= AV_LOG_VERBOSE) return {ZARN_LOG_LEVEL_DEBUG, 3};
    if (av_level <= AV_LOG_DEBUG) return {ZARN_LOG_LEVEL_DEBUG, 6};
    return {ZARN_LOG_LEVEL_DEBUG, 10};
}

const char* component_of(void* context) {
    const AVClass* av_class = context ? *static_cast<const AVClass**>(context) : nullptr;
    const char* name = av_class && av_class->item_name ? av_class->item_name(context) : nullptr;
    return name && *name ? name : kModule;
}

// FFmpeg writes some lines in pieces: each thread keeps the start of a line until its end arrives.
struct PendingLine {
    std::string text;
    Mapped mapped{};
    std::string component;
};

constexpr size_t kMaxLine = 4096;

void write_line(const PendingLine& line) {
    std::string_view text(line.text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) return;
    Mapped mapped = line.mapped;
    if (mapped.level != ZARN_LOG_LEVEL_DEBUG && is_startup_noise(text))
        mapped = {ZARN_LOG_LEVEL_DEBUG, kStartupNoiseDebugLevel};
    if (mapped.level == ZARN_LOG_LEVEL_DEBUG &&
        !zarn_debug_enabled(mapped.debug, kModule, line.component.c_str()))
        return;
    zarn_log(mapped.level, kModule, 0, line.component.c_str(), "%.*s", static_cast<int>(text.size()),
             text.data());
}

void ffmpeg_log_callback(void* context, int av_level, const char* format, va_list args) {
    if (av_level < 0 || !format) return;  // AV_LOG_QUIET
    const Mapped mapped = map_level(av_level);
    const char* component = component_of(context);
    // Debug lines nobody asked for cost nothing more than this test (the noise list only ever lowers a
    // level).
    if (mapped.level == ZARN_LOG_LEVEL_DEBUG && !zarn_debug_enabled(mapped.debug, kModule, component)) return;

    thread_local PendingLine pending;
    if (pending.text.empty()) {
        pending.mapped = mapped;
        pending.component = component;
    }
    char piece[1024];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(piece, sizeof piece, format, copy);
    va_end(copy);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof piece) {
        pending.text.append(piece, static_cast<size_t>(n));
    } else {
        std::string whole(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(whole.data(), whole.size(), format, args);
        whole.resize(static_cast<size_t>(n));
        pending.text += whole;
    }
    // Every complete line goes out; a line that never ends is cut rather than held without bound.
    for (size_t end; (end = pending.text.find('\n')) != std::string::npos;) {
        PendingLine line{pending.text.substr(0, end), pending.mapped, pending.component};
        pending.text.erase(0, end + 1);
        write_line(line);
    }
    if (pending.text.size() >= kMaxLine) {
        write_line(pending);
        pending.text.clear();
    }
}

}  // namespace

namespace zarn::host {

void install_ffmpeg_log() {
    av_log_set_callback(ffmpeg_log_callback);
}

}  // namespace zarn::host
