// The sensor's device state and its two containers: the event types the operator subscribed to, and the
// current occurrence of every type seen active.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "hik_event_map.hpp"
#include "hik_handles.hpp"
#include "zarn/config.h"
#include "zarn/cxx/boundary.hpp"
#include "zarn/device.h"

extern "C" {

// The current occurrence of one event type: `name` (owned copy of the type, the key) and `event` (the
// audit-entry body of the occurrence, owned).
struct last_event {
    char* name;
    struct zarn_json* event;
};

int hikvision_event_type_hash_cb(const void* obj, int flags);
int hikvision_event_type_cmp_cb(void* obj, void* arg, int flags);
int last_event_hash_cb(const void* obj, int flags);
int last_event_cmp_cb(void* obj, void* arg, int flags);
void last_event_destructor(void* obj);
}

// One configured sensor. `stop` and `verbose` are written by other host threads while the loop runs;
// everything else belongs to the loop thread after init.
struct hikvision_sensor_state : zarn::cxx::DeviceFlags {
    const char* objid = nullptr;  // borrowed from the host, as are the attributes
    hik::HostText realm;
    zarn_variable* attrs = nullptr;
    hik::Ao2Ref<ao2_container> subscribed_events;
    hik::Ao2Ref<ao2_container> last_events;
    zarn_device_stats stats{};
    int32_t ack_required = 0;

    hikvision_sensor_state() = default;
    hikvision_sensor_state(const hikvision_sensor_state&) = delete;
    hikvision_sensor_state& operator=(const hikvision_sensor_state&) = delete;
    ~hikvision_sensor_state() {
        subscribed_events.reset();
        last_events.reset();
    }
};

namespace hik {

// 31-bit hash of a name: h = h * 33 ^ byte from 5381, over the bytes up to the terminating zero.
int name_hash(const char* name) noexcept;

// A new state for the configured attributes, or null after logging why the configuration cannot be used.
std::unique_ptr<hikvision_sensor_state> hikvision_sensor_init(zarn_variable* attrs, const char* objid);

}  // namespace hik
