// Wall-clock times for the pictures of a camera, taken from the camera's own clock.
//
// The first picture fixes the offset between the device clock and the local clock, so that it gets the local
// arrival time; every later picture gets its device time moved by that offset, which keeps the camera's own
// spacing of pictures whatever the delays of arrival. Only a deviation of more than half a second that lasts
// more than 10 whole seconds of local time makes the offset follow the device clock (the operator is told
// once after 5 seconds). A guard keeps the times handed on strictly increasing: a time that fails to advance
// is moved to 3 ms after the previous one.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "log_line.hpp"

namespace onboard {

// The device time of a packet: its pts in microseconds (no pts counts as 0).
timeval device_time(int64_t pts, AVRational time_base) noexcept;

class FrameClock {
  public:
    struct Result {
        timeval output{};
        std::vector<LogLine> lines;
    };

    // The time of a picture with device time `device` that arrived at local time `local`.
    Result next(timeval device, timeval local);

  private:
    int64_t offset_ = 0;           // D, microseconds, without sign
    int direction_ = 0;            // S: 1 when the device clock is behind the local one
    bool warned_ = false;          // W
    int64_t deviating_since_ = 0;  // T0: local seconds of the first deviating picture, 0 when none
    int64_t last_ = 0;             // L: last time handed on, microseconds
};

}  // namespace onboard
