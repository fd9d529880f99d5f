#include "timeline_player.hpp"

#include "log.hpp"
#include "simulated_device.hpp"

namespace isapi_sim {

TimelinePlayer::TimelinePlayer(SimulatedDevice& device, Timeline timeline, bool loop)
    : device_(device), timeline_(std::move(timeline)), loop_(loop), timer_(device.io()) {}

void TimelinePlayer::start() {
    if (started_ || timeline_.entries.empty()) return;
    started_ = true;
    log_line("playing %zu documents%s", timeline_.entries.size(), loop_ ? " in a loop" : "");
    schedule(timeline_.entries.front().delay);
}

void TimelinePlayer::stop() {
    timer_.cancel();
}

void TimelinePlayer::schedule(std::chrono::microseconds delay) {
    timer_.expires_after(delay);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) play_next();
    });
}

void TimelinePlayer::play_next() {
    const TimelineEntry& entry = timeline_.entries[next_];
    device_.broadcast(entry.event ? device_.event_document(*entry.event) : entry.document);
    if (++next_ < timeline_.entries.size()) {
        schedule(timeline_.entries[next_].delay);
        return;
    }
    next_ = 0;
    if (loop_) {
        schedule(timeline_.wrap_delay);
    } else {
        log_line("all %zu documents played", timeline_.entries.size());
    }
}

}  // namespace isapi_sim
