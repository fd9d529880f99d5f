#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alert_document.hpp"

namespace isapi_sim {

struct TimelineEntry {
    std::chrono::microseconds delay{0};  // after the previous entry, already divided by the speed
    std::optional<AlertEvent> event;     // built afresh when it is sent
    std::string document;                // sent as it is when there is no event
};

struct Timeline {
    std::vector<TimelineEntry> entries;
    std::chrono::microseconds wrap_delay{0};  // between the last entry and the first one with --loop
};

// Both loaders throw std::runtime_error naming the file and line of what they could not read.
Timeline load_replay(const std::string& path, double speed);
Timeline load_script(const std::string& path, double speed);

// Seconds since the epoch of "YYYY-MM-DDThh:mm:ss[.fff][Z|+hh:mm|-hh:mm]" (no zone: UTC).
std::optional<double> parse_iso8601(std::string_view text);

}  // namespace isapi_sim
