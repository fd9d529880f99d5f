#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "http_types.hpp"

namespace onguard_sim {

class SimulatedServer;

// Answers the /sim control endpoints (all but /sim/wait, which the session polls).
Reply answer_control(SimulatedServer& server, const Request& request, const Target& target);

Reply control_status(SimulatedServer& server);

// What GET /sim/wait waits for; each condition only when given.
struct WaitCondition {
    std::optional<std::uint64_t> bridges;           // open bridges equal this
    std::optional<std::uint64_t> bound;             // bridges with a bound subscription at least this
    std::optional<std::uint64_t> acknowledgements;  // recorded AcknowledgeAlarm calls at least this
    std::optional<std::uint64_t> events;            // logged events at least this
    std::chrono::milliseconds timeout{5000};
};

// The condition, or the error reply for a bad query.
std::pair<std::optional<WaitCondition>, Reply> parse_wait(const Query& query);
bool wait_satisfied(SimulatedServer& server, const WaitCondition& condition);

}  // namespace onguard_sim
