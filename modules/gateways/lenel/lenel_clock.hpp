// OnGuard's own clock, as the Date headers of its replies show it. The gateway's event times come from
// OnGuard, so a time it stores to ask OnGuard for later events must come from OnGuard's clock as well, never
// from the host's, which may run ahead of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace lenel {

using SteadyClock = std::chrono::steady_clock;

// The seconds of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT" and the older forms), or nothing.
std::optional<int64_t> parse_http_date(const char* text);

// OnGuard's time at `when`, from a Date of `date` received at `date_at`: the date moved on by the steady
// time passed since (whole seconds, rounded down; earlier moments go back).
int64_t server_time_at(int64_t date, SteadyClock::time_point date_at, SteadyClock::time_point when);

// The newest Date received; shared by the threads that make requests.
class ServerClock {
  public:
    void note(int64_t date, SteadyClock::time_point at);
    // OnGuard's time at `when`, or nothing before its first dated reply.
    std::optional<int64_t> at(SteadyClock::time_point when) const;

  private:
    mutable std::mutex mutex_;  // guards last_
    std::optional<std::pair<int64_t, SteadyClock::time_point>> last_;
};

}  // namespace lenel
