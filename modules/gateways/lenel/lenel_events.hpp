// Mapped events: the OnGuard event kinds the operator subscribed to, read from LENEL_SUBSCRIBED_EVENTS into a
// hash table keyed by event key ("%03d/%03d"), each with its audit type (1 ALERT, 2 INFO, 0 other).
#pragma once

#include <cstdint>

#include "lenel_state.hpp"

extern "C" {

struct mapped_event {
    char* id;
    uint8_t type;
};

int event_hash_cb(const void* arg, int flags);
int event_cmp_cb(void* record, void* arg, int flags);
void destroy_mapped_event_cb(void* record);
}

namespace lenel {

// 1 for "ALERT", 2 for "INFO", 0 for any other text (exact comparison).
uint8_t mapped_event_type(const char* type) noexcept;

// Fills state.mapped_events from the attribute's JSON object text. 0, or -1 after logging.
int fill_events(lenel_gateway_state& state, const char* text);

// The mapped event of an event key (a new reference), or null.
Ao2Ref<mapped_event> find_mapped_event(const lenel_gateway_state& state, const char* key);

}  // namespace lenel
