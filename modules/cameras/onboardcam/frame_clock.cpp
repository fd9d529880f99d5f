#include "frame_clock.hpp"

#include <cstdlib>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include "text_format.hpp"
#include "zarn/logger.h"

namespace onboard {

namespace {

constexpr int64_t kMicro = 1000000;
constexpr int64_t kMaxDeviation = 500000;  // half a second
constexpr int64_t kAdoptAfter = 10;        // whole seconds of deviation before a new offset is taken
constexpr int64_t kNoticeAfter = 5;
constexpr int64_t kGuardStep = 3000;  // 3 ms

int64_t micros(timeval t) noexcept {
    return static_cast<int64_t>(t.tv_sec) * kMicro + t.tv_usec;
}

// Seconds and microseconds, normalised as timeval sums are (0 <= microseconds < 1 s).
struct Split {
    long sec;
    int usec;
};
Split split(int64_t us) noexcept {
    int64_t sec = us / kMicro;
    int64_t rest = us % kMicro;
    if (rest < 0) {
        rest += kMicro;
        --sec;
    }
    return {static_cast<long>(sec), static_cast<int>(rest)};
}

timeval to_timeval(int64_t us) noexcept {
    const Split s = split(us);
    return {static_cast<time_t>(s.sec), static_cast<suseconds_t>(s.usec)};
}

const char* sign(int direction) noexcept {
    return direction == 1 ? "+" : "-";
}

// "<sign><seconds>.<microseconds>" as the clock messages print an offset (microseconds not padded).
std::string diff_text(int direction, int64_t offset) {
    const Split s = split(offset);
    return text_printf("%s%ld.%d", sign(direction), s.sec, s.usec);
}

}  // namespace

timeval device_time(int64_t pts, AVRational time_base) noexcept {
    if (pts == AV_NOPTS_VALUE) return {0, 0};
    return to_timeval(av_rescale_q(pts, time_base, AVRational{1, static_cast<int>(kMicro)}));
}

FrameClock::Result FrameClock::next(timeval device, timeval local) {
    Result result;
    const int64_t r = micros(device);
    const int64_t n = micros(local);
    if (offset_ == 0) {
        // First picture (or an offset that came out exactly zero): it gets the local time.
        offset_ = std::llabs(r - n);
        direction_ = r >= n ? 0 : 1;
    } else {
        const int64_t new_offset = std::llabs(r - n);
        const int new_direction = r >= n ? 0 : 1;
        // Only the sizes of the offsets are compared, not their directions.
        const bool deviating = new_offset - offset_ > kMaxDeviation || offset_ - new_offset > kMaxDeviation;
        if (!deviating) {
            warned_ = false;
            deviating_since_ = 0;
        } else {
            const int64_t now_sec = static_cast<int64_t>(local.tv_sec);
            if (deviating_since_ == 0) deviating_since_ = now_sec;
            const int64_t lasting = now_sec - deviating_since_;
            if (lasting > kAdoptAfter) {
                result.lines.push_back(
                    {ZARN_LOG_LEVEL_WARNING, "Applying new diff: " + diff_text(new_direction, new_offset) +
                                                 ", Old diff: " + diff_text(direction_, offset_)});
                warned_ = false;
                deviating_since_ = 0;
                offset_ = new_offset;
                direction_ = new_direction;
            } else if (lasting > kNoticeAfter && !warned_) {
                result.lines.push_back(
                    {ZARN_LOG_LEVEL_NOTICE, "Detected time diff between our and remote clock: " +
                                                diff_text(new_direction, new_offset) +
                                                ", Old diff: " + diff_text(direction_, offset_)});
                warned_ = true;
            }
        }
    }
    int64_t output = direction_ == 1 ? r + offset_ : r - offset_;

    if (output == last_) {
        const Split o = split(output);
        result.lines.push_back({ZARN_LOG_LEVEL_WARNING,
                                text_printf("Weird time of the frame from remote sorce:  (%ld.%d == %ld.%d)",
                                            o.sec, o.usec, o.sec, o.usec)});
        output += kGuardStep;
    } else if (output < last_) {
        const Split o = split(output);
        const Split l = split(last_);
        result.lines.push_back(
            {ZARN_LOG_LEVEL_ERROR,
             text_printf("Oops, time went backwards (%ld.%d < %ld.%d)", o.sec, o.usec, l.sec, l.usec)});
        output = last_ + kGuardStep;
    }
    last_ = output;
    result.output = to_timeval(output);
    return result;
}

}  // namespace onboard
