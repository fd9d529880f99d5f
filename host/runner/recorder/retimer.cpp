#include "retimer.hpp"

#include <algorithm>
#include <cmath>

namespace zarn::recorder {

namespace {

// Frame rates cameras use. A measured interval this close to one of them is that one: a recording whose pace
// is exactly the camera's needs no easing that a player could see.
constexpr double kFrameRates[] = {1,  2,      3,  4,  5,  6,     6.25, 7.5, 8,  10,    12,  12.5, 15,
                                  20, 23.976, 24, 25, 30, 29.97, 48,   50,  60, 59.94, 100, 120};

double snapped(double interval) {
    double best = interval;
    double off = 0.02;
    for (const double fps : kFrameRates)
        if (const double d = std::abs(interval * fps / 1e6 - 1); d < off) {
            off = d;
            best = std::round(1e6 / fps);
        }
    return best;
}

}  // namespace

int64_t Retimer::restart(int64_t arrival, int64_t step) {
    // The interval is measured anew from here (the jump is no frame interval); the one measured so far
    // holds until then.
    arrivals_.clear();
    started_ = true;
    lined_ = step > 0;
    recent_.assign(1, Late{arrival, 0});
    last_ = arrival;
    measure(arrival);
    return arrival;
}

int64_t Retimer::settle(int64_t arrival, int64_t duration) {
    measure(arrival);
    recent_.clear();
    const int64_t step = duration > 0 ? duration : interval_;
    if (step > 0) {
        // The line starts where the least delayed recent arrival puts this frame, once that is not much
        // before the frames already given out: the bursts before it then leave no easing to do.
        const int64_t newest = arrivals_.back();
        int64_t line = newest;
        int64_t behind = 0;
        for (auto it = arrivals_.rbegin(); it != arrivals_.rend() && newest - *it <= limits_.window; ++it)
            line = std::min(line, *it + behind++ * step);
        if (line >= last_ - step / 4) {
            lined_ = true;
            last_ = std::max(line, last_ + 1);
            behind = 0;
            for (auto it = arrivals_.rbegin(); it != arrivals_.rend() && newest - *it <= limits_.window;
                 ++it) {
                recent_.push_front(Late{*it, *it - (last_ - behind++ * step)});
            }
            return last_;
        }
    }
    // No line yet: the arrival, kept increasing.
    last_ = std::max(arrival, last_ + 1);
    return last_;
}

void Retimer::measure(int64_t arrival) {
    arrivals_.push_back(arrival);
    while (arrivals_.size() > 2 && arrival - arrivals_.front() > limits_.rate_window) arrivals_.pop_front();
    if (arrival - arrivals_.front() < limits_.rate_min_span) return;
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
    const auto interval = static_cast<int64_t>(std::llround(snapped(sxy / sxx)));
    if (interval >= limits_.min_interval && interval <= limits_.max_interval) interval_ = interval;
}

int64_t Retimer::next(int64_t arrival, int64_t duration) {
    const int64_t step = duration > 0 ? duration : interval_;
    // The first frame, or a clock that went back: the line starts again at the arrival.
    if (!started_ || arrival + limits_.max_offset < last_) return restart(arrival, step);
    if (!lined_) return settle(arrival, duration);
    const int64_t predicted = last_ + step;
    const int64_t late = arrival - predicted;
    // Later than any burst would hold a frame back: the source stalled or lost frames, and the recording
    // shows the gap where it happened.
    if (late > limits_.max_offset) return restart(arrival, step);

    while (!recent_.empty() && recent_.front().arrival < arrival - limits_.loss_window) recent_.pop_front();
    recent_.push_back({arrival, late});
    int64_t least = late;       // of the last `window`
    int64_t least_loss = late;  // of the last `loss_window`
    for (const auto& r : recent_) {
        least_loss = std::min(least_loss, r.lateness);
        if (r.arrival >= arrival - limits_.window) least = std::min(least, r.lateness);
    }
    // Jitter and bursts only ever delay a frame: the line keeps to the least delayed arrivals, and moves only
    // when it must, by a small fraction of an interval per frame, so that the spacing a player sees stays
    // even. Behind every arrival of the last seconds by half an interval or more: frames were lost (a source
    // that only held them back would have caught up by now), and the recording shows the gap. Ahead of a
    // recent arrival by more than an eighth of an interval: it eases back. Behind every arrival of the last
    // seconds by more than a quarter of one (the interval measured short, the source's clock slow): it eases
    // forward.
    const int64_t ease = step / 32;
    int64_t correction = 0;
    if (least_loss >= step / 2)
        correction = least_loss;
    else if (least < -step / 8)
        correction = std::max(least + step / 8, -ease);
    else if (least_loss > step / 4)
        correction = std::min(least_loss, ease);
    int64_t recorded = predicted + correction;
    recorded = std::clamp(recorded, arrival - limits_.max_offset, arrival + limits_.max_offset);
    recorded = std::max(recorded, last_ + 1);
    const int64_t shift = recorded - predicted;
    for (auto& r : recent_) r.lateness -= shift;
    last_ = recorded;
    measure(arrival);
    return recorded;
}

}  // namespace zarn::recorder
