#pragma once

#include <cstdint>
#include <string>

#include "http_types.hpp"

namespace onguard_sim {

class SimulatedServer;

// Answers negotiate, start, abort and ping of the SignalR event bridge.
Reply answer_eventbridge(SimulatedServer& server, RequestKind kind, const Request& request,
                         const Target& target);

// What a connect (or reconnect) request may open: the connection's token and whether it joined
// the Outbound hub, or the refusal.
struct ConnectCheck {
    std::optional<Reply> refusal;
    std::string token;
    bool joined_outbound = false;
};
ConnectCheck check_connect(SimulatedServer& server, const Request& request, const Target& target);

}  // namespace onguard_sim
