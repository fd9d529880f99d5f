#include "trace_lines.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "log_lines.hpp"

namespace zarn::urlcam {

namespace {

std::string format(const char* text, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* text, ...) {
    va_list args;
    va_start(args, text);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, text, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size(), text, args);
    va_end(args);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

long secs(int64_t us) {
    return static_cast<long>(us / kMicrosPerSecond);
}
long micros(int64_t us) {
    return static_cast<long>(us % kMicrosPerSecond);
}

// The payload dump of a frame: "%02x " per byte, but "%c " for printable bytes among the first `text_bytes`.
std::string frame_dump(std::span<const uint8_t> payload, size_t text_bytes) {
    const size_t n = std::min<size_t>(payload.size(), 320);
    std::string dump;
    dump.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = payload[i];
        if (i < text_bytes && b >= 0x20 && b <= 0x7E) {
            dump += static_cast<char>(b);
            dump += ' ';
        } else {
            dump += hex_dump(&b, 1);
        }
    }
    return dump;
}

}  // namespace

std::string receive_trace(const ReceivedPacket& p) {
    const int64_t pts_us = to_micros(p.pts, p.time_base).value_or(0);
    const int64_t increment = p.pts == AV_NOPTS_VALUE ? 0 : saturating_sub(p.pts, p.previous_pts);
    const size_t shown = std::min<size_t>(p.data.size(), 128);
    return format(
        "<- [%08llx][%s]: pkt->size: %d, pkt->flags: %d, pkt.pts: %ld.%06ld (%ld), abs pts: %ld.%06ld, now: "
        "\033[1m%ld.%06ld\033[0m, tb: %d/%d, inc: %ld (rtcp sync: %d, rtp ts: %d) '%s.....'\n",
        p.objid, p.kind == MediaKind::video ? "V" : "A", static_cast<int>(p.data.size()), p.flags,
        secs(pts_us), micros(pts_us), static_cast<long>(p.pts), secs(p.abs_us), micros(p.abs_us),
        secs(p.arrival_us), micros(p.arrival_us), p.time_base.num, p.time_base.den,
        static_cast<long>(increment), p.rtcp_synced, p.rtp_timestamp, hex_dump(p.data.data(), shown).c_str());
}

std::string delivery_trace(const HandedOverFrame& f) {
    const bool video = f.kind == MediaKind::video;
    const char* sign = (video && f.skew_us < 0) ? "-" : "+";
    const int64_t skew = magnitude(f.skew_us);
    const long lasting = f.skew_since_us ? secs(saturating_sub(f.now_us, f.skew_since_us)) : 0;
    return format(
        "-> [%08llx]\033[1m%s[%s]\033[0m size: %zu, abs pts: \033[1m%ld.%06d\033[0m, skew: %s%ld.%06d(%lds), "
        "jitter: %.3fms '%s.....'\n\n",
        f.objid, video ? "\033[32m" : "\033[35m", video ? "V" : "A", f.payload.size(), secs(f.time_us),
        static_cast<int>(micros(f.time_us)), sign, secs(skew), static_cast<int>(micros(skew)), lasting,
        f.jitter_ms, frame_dump(f.payload, video ? 34 : 0).c_str());
}

}  // namespace zarn::urlcam
