// One log line a minute for a kind of event that a client can repeat at will (refused connections, requests
// without a valid token, request heads that never complete), so that a flood tells the operator about itself
// without filling the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zarn::runner {

class LogThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kPeriod{1};

    // An event at `now`. The count of events the line about it covers, or nullopt when it is only counted.
    // The first event after a quiet period is logged at once (1); events within a period after a line are
    // counted and the next line covers them all.
    std::optional<std::uint64_t> event(Clock::time_point now) {
        if (window_start_ && now - *window_start_ < kPeriod) {
            ++held_;
            return std::nullopt;
        }
        const std::uint64_t covered = held_ + 1;
        window_start_ = now;
        held_ = 0;
        return covered;
    }

    // Called now and then (a timer): the count of events held back in a period that has ended, for a line of
    // its own; nullopt when there is nothing to say yet. A flood that goes on thus gives a line a minute, and
    // a quiet minute ends the period so that the next event is logged at once.
    std::optional<std::uint64_t> flush(Clock::time_point now) {
        if (!window_start_ || now - *window_start_ < kPeriod) return std::nullopt;
        if (held_ == 0) {
            window_start_.reset();
            return std::nullopt;
        }
        const std::uint64_t covered = held_;
        window_start_ = now;
        held_ = 0;
        return covered;
    }

  private:
    std::optional<Clock::time_point> window_start_;  // when the last line was written
    std::uint64_t held_ = 0;                         // events since then, not in any line
};

}  // namespace zarn::runner
