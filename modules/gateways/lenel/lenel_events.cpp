#include "lenel_events.hpp"

#include <cstring>

#include "lenel_keys.hpp"
#include "zarn/logger.h"
#include "zarn/memory.h"

namespace {

constexpr unsigned kTableObjectOptions = 2;

const char* event_id_of(const void* arg, int flags) {
    if (flags & OBJ_SEARCH_KEY) return static_cast<const char*>(arg);
    return arg ? static_cast<const mapped_event*>(arg)->id : nullptr;
}

}  // namespace

extern "C" {

int event_hash_cb(const void* arg, int flags) {
    return lenel::key_hash(event_id_of(arg, flags));
}

int event_cmp_cb(void* record, void* arg, int flags) {
    const char* left = record ? static_cast<const mapped_event*>(record)->id : nullptr;
    const char* right = event_id_of(arg, flags);
    return left && right && std::strcmp(left, right) == 0 ? CMP_MATCH | CMP_STOP : 0;
}

void destroy_mapped_event_cb(void* record) {
    __zarn_free(static_cast<mapped_event*>(record)->id, ZARN_POS);
}

}  // extern "C"

namespace lenel {

uint8_t mapped_event_type(const char* type) noexcept {
    if (!type) return 0;
    if (std::strcmp(type, "ALERT") == 0) return 1;
    if (std::strcmp(type, "INFO") == 0) return 2;
    return 0;
}

int fill_events(lenel_gateway_state& state, const char* text) {
    Json parsed = parse_object(text);
    if (!parsed) {
        zarn_log(LOG_ERROR, "Cannot process LENEL_SUBSCRIBED_EVENTS. It's not a json.\n");
        return -1;
    }
    const size_t members = zarn_json_object_size(parsed.get());
    if (members == 0) {
        zarn_log(LOG_WARNING, "Absent mapped events\n");
        state.mapped_events.reset();
        return 0;
    }
    state.mapped_events.reset(
        __ao2_container_alloc_hash(kTableObjectOptions, 0, static_cast<unsigned>(members), event_hash_cb,
                                   nullptr, event_cmp_cb, "allocate mapped_events hash", ZARN_POS));
    if (!state.mapped_events) return -1;
    for (zarn_json_iter* it = zarn_json_object_iter(parsed.get()); it;
         it = zarn_json_object_iter_next(parsed.get(), it)) {
        const zarn_json* type = member(zarn_json_object_iter_value(it), "type");
        if (!type) {
            zarn_log(LOG_ERROR, "Failed to parse mapped type of event\n");
            return -1;
        }
        // A "type" that is not a text is stored as 0, like any unknown text.
        const char* type_text = string_text(type);
        Ao2Ref<mapped_event> record(static_cast<mapped_event*>(
            __ao2_alloc(sizeof(mapped_event), destroy_mapped_event_cb, 0, "", ZARN_POS)));
        if (!record) return -1;
        record->id = __zarn_strdup(zarn_json_object_iter_key(it), ZARN_POS);
        if (!record->id) return -1;
        record->type = mapped_event_type(type_text);
        zarn_debug(8, "Event id: %s, Type: %s\n", record->id, or_null_text(type_text));
        __ao2_link(state.mapped_events.get(), record.get(), 0, "", ZARN_POS);
    }
    return 0;
}

Ao2Ref<mapped_event> find_mapped_event(const lenel_gateway_state& state, const char* key) {
    if (!state.mapped_events) return {};
    return Ao2Ref<mapped_event>(static_cast<mapped_event*>(
        __ao2_find(state.mapped_events.get(), key, OBJ_SEARCH_KEY, "Finding mapped event", ZARN_POS)));
}

}  // namespace lenel
