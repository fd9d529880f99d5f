#include "lenel_clock.hpp"

#include <curl/curl.h>

namespace lenel {

std::optional<int64_t> parse_http_date(const char* text) {
    if (!text || !*text) return std::nullopt;
    const time_t seconds = curl_getdate(text, nullptr);
    if (seconds < 0) return std::nullopt;
    return static_cast<int64_t>(seconds);
}

int64_t server_time_at(int64_t date, SteadyClock::time_point date_at, SteadyClock::time_point when) {
    const auto passed = std::chrono::floor<std::chrono::seconds>(when - date_at);
    return date + static_cast<int64_t>(passed.count());
}

void ServerClock::note(int64_t date, SteadyClock::time_point at) {
    std::lock_guard lock(mutex_);
    last_.emplace(date, at);
}

std::optional<int64_t> ServerClock::at(SteadyClock::time_point when) const {
    std::lock_guard lock(mutex_);
    if (!last_) return std::nullopt;
    return server_time_at(last_->first, last_->second, when);
}

}  // namespace lenel
