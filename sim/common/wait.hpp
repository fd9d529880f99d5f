// GET /sim/wait of both simulators: answers once the simulator's counts reach what the query asks for,
// or when its time is up, so that tests wait for a condition instead of sleeping.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "query_pairs.hpp"

namespace sim_common {

struct WaitCondition {
    std::map<std::string, std::uint64_t, std::less<>> counts;  // only those the query gives
    std::chrono::milliseconds timeout{5000};

    // True when the count is not asked for, or `value` is what it asks (equal to it / at least it).
    bool equal(std::string_view name, std::uint64_t value) const;
    bool at_least(std::string_view name, std::uint64_t value) const;
};

// Reads "name=N&...&timeout_ms=T" with names from `known`; the reason when the query is not one.
std::variant<WaitCondition, std::string> parse_wait(const Query& query,
                                                    std::span<const std::string_view> known);

// Calls done(true) as soon as satisfied() holds, or done(false) once the deadline has passed; looks
// again every few milliseconds on `timer`. Nothing more is called once the timer is cancelled (the
// connection closed): the handlers hold what they need alive until then.
void poll_wait(boost::asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline,
               std::function<bool()> satisfied, std::function<void(bool met)> done);

}  // namespace sim_common
