// The Hikvision event types the sensor knows: the name a device writes in an alert's eventType and in its
// capability lists, a readable description, and the other names under which capabilities announce the type.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

extern "C" {
// One row of the map; also the shape of a subscribed-event element (of which only `type` is filled).
struct hikvision_event_type {
    const char* description;
    const char* type;             // the key; unique in the map
    const char* channel_alias;    // optional: another name in a channel capability list
    const char* system_cap_flag;  // optional: element of the system capabilities that announces the type
};
}

namespace hik {

inline constexpr size_t kKnownEventCount = 117;
extern const std::array<hikvision_event_type, kKnownEventCount> hikvision_known_events;

// Rows are searched from the first one; names compare byte for byte. Null when no row matches.
const hikvision_event_type* find_event_type(std::string_view type);
const hikvision_event_type* find_event_by_system_flag(std::string_view flag);

}  // namespace hik
