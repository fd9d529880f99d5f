// Arithmetic on microsecond times that come from the network. A wild RTP or RTCP time must never overflow a
// sum: every sum and difference is checked, and a result out of range is reported as none.
#pragma once

#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace zarn::urlcam {

inline constexpr int64_t kMicrosPerSecond = 1000000;

struct TimeBase {
    int num = 0;
    int den = 1;
};

inline std::optional<int64_t> checked_add(int64_t a, int64_t b) noexcept {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

inline std::optional<int64_t> checked_sub(int64_t a, int64_t b) noexcept {
    int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) return std::nullopt;
    return difference;
}

// a + b held inside the 64-bit range.
inline int64_t saturating_add(int64_t a, int64_t b) noexcept {
    if (auto sum = checked_add(a, b)) return *sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

// a - b held inside the 64-bit range.
inline int64_t saturating_sub(int64_t a, int64_t b) noexcept {
    if (auto difference = checked_sub(a, b)) return *difference;
    return b < 0 ? INT64_MAX : INT64_MIN;
}

// |a - b| held inside the 64-bit range.
inline int64_t distance(int64_t a, int64_t b) noexcept {
    const __int128 d = static_cast<__int128>(a) - static_cast<__int128>(b);
    const __int128 magnitude = d < 0 ? -d : d;
    return magnitude > INT64_MAX ? INT64_MAX : static_cast<int64_t>(magnitude);
}

// |v| held inside the 64-bit range.
inline int64_t magnitude(int64_t v) noexcept {
    return v == INT64_MIN ? INT64_MAX : (v < 0 ? -v : v);
}

// A stream time in microseconds, or none: no pts, an unusable time base, or a result FFmpeg cannot represent
// (av_rescale_q answers INT64_MIN then).
inline std::optional<int64_t> to_micros(int64_t pts, TimeBase tb) noexcept {
    if (pts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return std::nullopt;
    const int64_t us = av_rescale_q(pts, AVRational{tb.num, tb.den}, AVRational{1, 1000000});
    if (us == INT64_MIN || us == AV_NOPTS_VALUE) return std::nullopt;
    return us;
}

// `samples` at `sample_rate` in the units of `tb`, rounded up; none when the rate or the time base is
// unusable.
inline std::optional<int64_t> samples_to(int64_t samples, int sample_rate, TimeBase tb) noexcept {
    if (sample_rate <= 0 || tb.num <= 0 || tb.den <= 0) return std::nullopt;
    const int64_t v =
        av_rescale_q_rnd(samples, AVRational{1, sample_rate}, AVRational{tb.num, tb.den}, AV_ROUND_UP);
    if (v == INT64_MIN || v <= 0) return std::nullopt;
    return v;
}

}  // namespace zarn::urlcam
