#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace isapi_sim {

class SimulatedDevice;

using Query = std::vector<std::pair<std::string, std::string>>;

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

// What GET /sim/wait waits for; each condition only when given.
struct WaitCondition {
    std::optional<std::uint64_t> streams;        // open streams equal this
    std::optional<std::uint64_t> documents;      // documents_sent at least this
    std::optional<std::uint64_t> streams_total;  // streams_total at least this
    std::chrono::milliseconds timeout{5000};
};

// The condition, or the error reply for a bad query.
std::pair<std::optional<WaitCondition>, ControlReply> parse_wait(const Query& query);
bool wait_satisfied(SimulatedDevice& device, const WaitCondition& condition);

}  // namespace isapi_sim
