#include "hik_state.hpp"

#include <cstdlib>
#include <cstring>

#include "zarn/logger.h"
#include "zarn/utils.h"

namespace {

constexpr unsigned kBuckets = 256;
constexpr unsigned kLockedObjects = 2;

const char* key_of(const void* obj, int flags, const char* (*name_of)(const void*)) {
    return (flags & OBJ_SEARCH_KEY) ? static_cast<const char*>(obj) : name_of(obj);
}

const char* event_type_name(const void* obj) {
    return static_cast<const hikvision_event_type*>(obj)->type;
}
const char* last_event_name(const void* obj) {
    return static_cast<const last_event*>(obj)->name;
}

int compare_names(const char* left, const char* right) {
    return left && right && std::strcmp(left, right) == 0 ? CMP_MATCH | CMP_STOP : 0;
}

// Adds one subscribed-event element naming a map row (the element holds the map's own text).
void subscribe(ao2_container* container, const hikvision_event_type& row) {
    hik::Ao2Ref<hikvision_event_type> element(static_cast<hikvision_event_type*>(
        __ao2_alloc(sizeof(hikvision_event_type), nullptr, 0, "", __FILE__, __LINE__, __func__)));
    if (!element) return;
    element->type = row.type;
    __ao2_link(container, element.get(), 0, "link event into subscribed_events container", __FILE__, __LINE__,
               __func__);
}

}  // namespace

extern "C" {

int hikvision_event_type_hash_cb(const void* obj, int flags) {
    return hik::name_hash(key_of(obj, flags, event_type_name));
}

int hikvision_event_type_cmp_cb(void* obj, void* arg, int flags) {
    return compare_names(event_type_name(obj), key_of(arg, flags, event_type_name));
}

int last_event_hash_cb(const void* obj, int flags) {
    return hik::name_hash(key_of(obj, flags, last_event_name));
}

int last_event_cmp_cb(void* obj, void* arg, int flags) {
    return compare_names(last_event_name(obj), key_of(arg, flags, last_event_name));
}

void last_event_destructor(void* obj) {
    auto* record = static_cast<last_event*>(obj);
    if (record->event) zarn_json_unref(record->event);
    __zarn_free(record->name, __FILE__, __LINE__, __func__);
}

}  // extern "C"

namespace hik {

int name_hash(const char* name) noexcept {
    uint32_t h = 5381;
    if (name)
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
            h = (h * 33) ^ *p;
    return static_cast<int>(h & 0x7FFFFFFFu);
}

std::unique_ptr<hikvision_sensor_state> hikvision_sensor_init(zarn_variable* attrs, const char* objid) {
    if (!zarn_variable_find(attrs, "DEVIP")) {
        zarn_log(LOG_ERROR, "No 'DEVIP' attribute");
        return nullptr;
    }
    if (!zarn_variable_find(attrs, "HTTP_PORT")) {
        zarn_log(LOG_ERROR, "No 'HTTP_PORT' attribute");
        return nullptr;
    }
    const char* user_events = zarn_variable_find(attrs, "USEREVENTS");
    if (!user_events) {
        zarn_log(LOG_ERROR, "No 'USEREVENTS' attribute");
        return nullptr;
    }
    Json events(zarn_json_load_string(user_events, 0));
    if (!events || zarn_json_typeof(events.get()) != ZARN_JSON_ARRAY) {
        zarn_log(LOG_ERROR, "Failed to parse 'USEREVENTS' attribute: '%s'", user_events);
        return nullptr;
    }

    auto state = std::make_unique<hikvision_sensor_state>();
    state->objid = objid;
    state->attrs = attrs;
    state->realm.reset(zarn_get_realm(objid));
    if (!state->realm) {
        zarn_log(LOG_WARNING, "REALM attribute for '%s' not found", or_null_text(objid));
        state->realm.reset(zarn_get_realm(nullptr));
        if (!state->realm) {
            zarn_log(LOG_ERROR, "Global REALM attribute not found");
            return nullptr;
        }
    }
    state->verbose_from_options();
    state->subscribed_events.reset(__ao2_container_alloc_hash(
        kLockedObjects, 0, kBuckets, hikvision_event_type_hash_cb, nullptr, hikvision_event_type_cmp_cb,
        "allocate subscribed_events hash", __FILE__, __LINE__, __func__));
    state->last_events.reset(__ao2_container_alloc_hash(
        kLockedObjects, 0, kBuckets, last_event_hash_cb, nullptr, last_event_cmp_cb,
        "allocate last_event hash", __FILE__, __LINE__, __func__));
    const char* ack = zarn_variable_find(attrs, "ACKNOWLEDGE_REQUIRED");
    state->ack_required = zarn_strings_equal(ack, "yes") || zarn_strings_equal(ack, "1") ? 1 : 0;

    for (size_t i = 0, n = zarn_json_array_size(events.get()); i < n; ++i) {
        zarn_json* item = zarn_json_array_get(events.get(), i);
        const char* name = zarn_json_string_get(item);
        const hikvision_event_type* row = name ? find_event_type(name) : nullptr;
        if (row) {
            subscribe(state->subscribed_events.get(), *row);
            continue;
        }
        if (name) {
            zarn_log(LOG_NOTICE, "Event type '%s' not found in the our map", name);
        } else {
            // Not a text at all: named by its JSON form.
            JsonText text(zarn_json_dump_string_format(item, 0));
            zarn_log(LOG_NOTICE, "Event type '%s' not found in the our map", or_null_text(text.get()));
        }
    }
    zarn_debug(4, "Configured event count: %d (%s)", ao2_container_count(state->subscribed_events.get()),
               user_events);
    return state;
}

}  // namespace hik
