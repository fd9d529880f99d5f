#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "query_pairs.hpp"
#include "wait.hpp"

namespace isapi_sim {

class SimulatedDevice;

using sim_common::Query;

// Splits "a=1&b=x%20y" into decoded pairs; nothing when an escape is broken.
std::optional<Query> parse_query(std::string_view text);

// Answers of the /sim endpoints: an HTTP status and a JSON body.
struct ControlReply {
    unsigned status = 200;
    std::string json;
};

ControlReply control_error(unsigned status, const std::string& message);
ControlReply control_status(SimulatedDevice& device);
ControlReply control_event(SimulatedDevice& device, const Query& query, std::string_view content_type,
                           std::string_view body);
ControlReply control_misbehave(SimulatedDevice& device, const Query& query);
ControlReply control_disconnect(SimulatedDevice& device);

// The counts GET /sim/wait can wait for: open streams (equal), documents sent and streams opened so
// far (at least).
inline constexpr std::array<std::string_view, 3> kWaitCounts = {"streams", "documents", "streams_total"};
bool wait_satisfied(SimulatedDevice& device, const sim_common::WaitCondition& condition);

}  // namespace isapi_sim
