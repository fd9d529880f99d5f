#include "wait.hpp"

#include <algorithm>
#include <memory>

#include "command_line.hpp"

namespace sim_common {

namespace {

constexpr auto kPollPeriod = std::chrono::milliseconds(5);
constexpr std::uint64_t kLongestWaitMs = 600000;

struct Poll {
    boost::asio::steady_timer& timer;
    std::chrono::steady_clock::time_point deadline;
    std::function<bool()> satisfied;
    std::function<void(bool)> done;
};

void poll_again(const std::shared_ptr<Poll>& poll) {
    const bool met = poll->satisfied();
    if (met || std::chrono::steady_clock::now() >= poll->deadline) {
        poll->done(met);
        return;
    }
    poll->timer.expires_after(kPollPeriod);
    poll->timer.async_wait([poll](const boost::system::error_code& ec) {
        if (!ec) poll_again(poll);
    });
}

}  // namespace

bool WaitCondition::equal(std::string_view name, std::uint64_t value) const {
    auto it = counts.find(name);
    return it == counts.end() || value == it->second;
}

bool WaitCondition::at_least(std::string_view name, std::uint64_t value) const {
    auto it = counts.find(name);
    return it == counts.end() || value >= it->second;
}

std::variant<WaitCondition, std::string> parse_wait(const Query& query,
                                                    std::span<const std::string_view> known) {
    WaitCondition condition;
    for (const auto& [name, value] : query) {
        auto number = parse_count(value);
        if (!number) return name + " needs a number";
        if (name == "timeout_ms") {
            if (*number > kLongestWaitMs) return "timeout_ms is at most " + std::to_string(kLongestWaitMs);
            condition.timeout = std::chrono::milliseconds(*number);
        } else if (std::find(known.begin(), known.end(), name) != known.end()) {
            condition.counts[name] = *number;
        } else {
            std::string names;
            for (auto each : known) names.append(each).append(", ");
            return "unknown condition '" + name + "' (known: " + names + "timeout_ms)";
        }
    }
    return condition;
}

void poll_wait(boost::asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline,
               std::function<bool()> satisfied, std::function<void(bool met)> done) {
    poll_again(std::make_shared<Poll>(Poll{timer, deadline, std::move(satisfied), std::move(done)}));
}

}  // namespace sim_common
