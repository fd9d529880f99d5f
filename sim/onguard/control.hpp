#pragma once

#include <array>
#include <string>
#include <string_view>

#include "http_types.hpp"
#include "wait.hpp"

namespace onguard_sim {

class SimulatedServer;

// Answers the /sim control endpoints (all but /sim/wait, which the session polls).
Reply answer_control(SimulatedServer& server, const Request& request, const Target& target);

Reply control_status(SimulatedServer& server);

// The counts GET /sim/wait can wait for: open bridges (equal), bridges with a bound subscription,
// recorded AcknowledgeAlarm calls and logged events (at least).
inline constexpr std::array<std::string_view, 4> kWaitCounts = {"bridges", "bound", "acknowledgements",
                                                                "events"};
bool wait_satisfied(SimulatedServer& server, const sim_common::WaitCondition& condition);

// The error reply of a control endpoint: {"error": message}.
Reply control_error(unsigned status, const std::string& message);

}  // namespace onguard_sim
