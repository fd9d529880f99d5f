#include "retimer.hpp"

#include <algorithm>

namespace zarn::recorder {

int64_t Retimer::restart(int64_t arrival) {
    // The interval measured so far goes on across the jump: the jump itself is no frame interval.
    if (started_) gaps_ += arrival - last_arrival_ - interval_;
    started_ = true;
    recent_.assign(1, Late{arrival, 0});
    last_ = arrival;
    last_arrival_ = arrival;
    measure(arrival);
    return arrival;
}

void Retimer::measure(int64_t arrival) {
    const int64_t at = arrival - gaps_;
    arrivals_.push_back(at);
    while (arrivals_.size() > 2 && at - arrivals_.front() > limits_.rate_window) arrivals_.pop_front();
    if (at - arrivals_.front() < limits_.rate_min_span) return;
    // The slope of arrival over frame number (least squares): bursts at either end of the window move it
    // far less than they move the mean interval.
    const double n = static_cast<double>(arrivals_.size());
    const double mean_x = (n - 1) / 2;
    double mean_y = 0;
    for (const int64_t a : arrivals_) mean_y += static_cast<double>(a - arrivals_.front());
    mean_y /= n;
    double sxy = 0;
    double sxx = 0;
    double x = 0;
    for (const int64_t a : arrivals_) {
        const double dx = x - mean_x;
        sxy += dx * (static_cast<double>(a - arrivals_.front()) - mean_y);
        sxx += dx * dx;
        x += 1;
    }
    const auto interval = static_cast<int64_t>(sxy / sxx + 0.5);
    if (interval >= limits_.min_interval && interval <= limits_.max_interval) interval_ = interval;
}

int64_t Retimer::next(int64_t arrival, int64_t duration) {
    // The first frame, or a clock that went back: the line starts again at the arrival.
    if (!started_ || arrival + limits_.max_offset < last_) return restart(arrival);
    const int64_t step = duration > 0 ? duration : interval_;
    if (step <= 0) {
        // No interval known yet: the arrival, kept increasing.
        recent_.clear();
        last_ = std::max(arrival, last_ + 1);
        last_arrival_ = arrival;
        measure(arrival);
        return last_;
    }
    const int64_t predicted = last_ + step;
    const int64_t late = arrival - predicted;
    // Later than any burst would hold a frame back: the source stalled or lost frames, and the recording
    // shows the gap where it happened.
    if (late > limits_.max_offset) return restart(arrival);

    while (!recent_.empty() && recent_.front().arrival < arrival - limits_.window) recent_.pop_front();
    recent_.push_back({arrival, late});
    int64_t least = late;
    for (const auto& r : recent_) least = std::min(least, r.lateness);
    // Behind every recent arrival by half an interval or more: frames were lost, and the recording shows the
    // gap at once. Otherwise the line eases towards the least delayed arrival by a small fraction of an
    // interval per frame, so that bursts and jitter leave the spacing even while it settles.
    const int64_t ease = step / 32;
    int64_t recorded = predicted + (least >= step / 2 ? least : std::clamp(least, -ease, ease));
    recorded = std::clamp(recorded, arrival - limits_.max_offset, arrival + limits_.max_offset);
    recorded = std::max(recorded, last_ + 1);
    const int64_t shift = recorded - predicted;
    for (auto& r : recent_) r.lateness -= shift;
    last_ = recorded;
    last_arrival_ = arrival;
    measure(arrival);
    return recorded;
}

}  // namespace zarn::recorder
