// When a device whose loop ended, or whose start failed, is started again.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace zarn::runner {

inline constexpr int kFirstBackoff = 1;
inline constexpr int kMaxBackoff = 30;
// A run at least this long ended for a reason of its own (a device reboot, a dropped connection): the device
// is asked for again at once, not after a back-off grown by earlier failures.
inline constexpr double kLongRunSeconds = 10;

// The wait before the next start, in seconds: 1 after a long run and after the first quick failure, then
// doubling up to 30 while quick failures (a failed start counts as one) go on. `previous` is the wait before
// the run that just ended (0 before the first run), `ran` how long that run lasted, in seconds.
constexpr int next_backoff(int previous, double ran) {
    if (previous <= 0 || ran >= kLongRunSeconds) return kFirstBackoff;
    return std::min(previous * 2, kMaxBackoff);
}

// How long one second of the back-off lasts: a second, unless the environment variable
// ZARN_TEST_BACKOFF_SECOND_MS sets a shorter one (tests of the restart wiring; the log still counts seconds).
inline std::chrono::milliseconds backoff_second() {
    const char* text = std::getenv("ZARN_TEST_BACKOFF_SECOND_MS");
    const long ms = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::milliseconds(ms > 0 && ms < 1000 ? ms : 1000);
}

}  // namespace zarn::runner
