// Recorded times for one stream of a recording. Frames of an HTTP, UDP or file source carry their arrival
// time, and frames that arrive in bursts would play in bursts. The retimer lays the frames on a line that
// advances by the stream's frame interval and follows the least delayed recent arrivals: bursts come out
// evenly spaced, real gaps (lost frames, a stalled source) stay gaps, and the line never leaves the arrival
// times by more than a fraction of a second. Pure: times in, times out.
#pragma once

#include <cstdint>
#include <deque>

namespace zarn::recorder {

class Retimer {
  public:
    struct Limits {
        int64_t max_offset = 500'000;     // recorded time stays within this of the arrival time
        int64_t window = 600'000;         // frames ahead of the line are seen over this much time
        int64_t loss_window = 2'000'000;  // a line behind every arrival over this much time: frames were lost
        int64_t rate_window = 10'000'000;   // the frame interval is measured over this much time
        int64_t rate_min_span = 1'000'000;  // ... and trusted once it spans this much
        int64_t min_interval = 1'000;       // a measured interval below this is no frame rate
        int64_t max_interval = 2'000'000;
    };

    Retimer() = default;
    explicit Retimer(Limits limits) : limits_(limits) {}

    // The recorded time of the next frame of the stream, which arrived at `arrival` (µs). `duration` is the
    // frame's own length when it is known (audio); 0 measures the interval from the arrivals (video).
    int64_t next(int64_t arrival, int64_t duration = 0);
    // The interval measured so far (µs), 0 while there is none.
    int64_t interval() const { return interval_; }

  private:
    struct Late {
        int64_t arrival;
        int64_t lateness;  // arrival minus its place on the line
    };

    int64_t restart(int64_t arrival, int64_t step);
    int64_t settle(int64_t arrival, int64_t duration);
    void measure(int64_t arrival);

    Limits limits_;
    bool started_ = false;
    bool lined_ = false;  // recorded times follow the line (else the arrivals, until it can start)
    int64_t last_ = 0;    // the previous recorded time
    int64_t interval_ = 0;
    std::deque<Late> recent_;       // arrivals of the last `loss_window`, lateness against the current line
    std::deque<int64_t> arrivals_;  // arrivals of the last `rate_window` since the last jump
};

}  // namespace zarn::recorder
