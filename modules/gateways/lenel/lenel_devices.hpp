// Mapped devices: the host devices (as a rule cameras) attached to the events of each OnGuard device, read
// from LENEL_MAPPED_DEVICES into a hash table keyed by device key ("%03d/%03d/%03d").
#pragma once

#include <cstdint>

#include "lenel_state.hpp"
#include "zarn/common.h"

extern "C" {

// One OnGuard device of the mapping: `id` its device key, `devices` the `count` host object ids (all owned).
struct mapped_device {
    char* id;
    uint64_t count;
    char** devices;
};

int device_hash_cb(const void* arg, int flags);
int device_cmp_cb(void* record, void* arg, int flags);
void destroy_mapped_device_cb(void* record);

// The OpenAccess type names of the four device kinds the catalogue reads.
ZARN_API extern const char* lnl_alarm_output_device;
ZARN_API extern const char* lnl_alarm_input_device;
ZARN_API extern const char* lnl_reader_device;
ZARN_API extern const char* lnl_panel_device;
}

namespace lenel {

// Fills state.mapped_devices from the attribute's JSON object text. 0, or -1 after logging (the table may
// then hold the records added before the bad member; the caller releases it).
int fill_devices(lenel_gateway_state& state, const char* text);

// The mapped device of a device key (a new reference), or null.
Ao2Ref<mapped_device> find_mapped_device(const lenel_gateway_state& state, const char* key);

}  // namespace lenel
