#include "lenel_devices.hpp"

#include <cstring>

#include "lenel_keys.hpp"
#include "zarn/logger.h"
#include "zarn/memory.h"

const char* lnl_alarm_output_device = "Lnl_AlarmOutput";
const char* lnl_alarm_input_device = "Lnl_AlarmInput";
const char* lnl_reader_device = "Lnl_Reader";
const char* lnl_panel_device = "Lnl_Panel";

namespace {

// Object option 2 of the tables (the host decides what it means for locking).
constexpr unsigned kTableObjectOptions = 2;

const char* device_id_of(const void* arg, int flags) {
    if (flags & OBJ_SEARCH_KEY) return static_cast<const char*>(arg);
    return arg ? static_cast<const mapped_device*>(arg)->id : nullptr;
}

}  // namespace

extern "C" {

int device_hash_cb(const void* arg, int flags) {
    return lenel::key_hash(device_id_of(arg, flags));
}

int device_cmp_cb(void* record, void* arg, int flags) {
    const char* left = record ? static_cast<const mapped_device*>(record)->id : nullptr;
    const char* right = device_id_of(arg, flags);
    return left && right && std::strcmp(left, right) == 0 ? CMP_MATCH | CMP_STOP : 0;
}

void destroy_mapped_device_cb(void* record) {
    auto* device = static_cast<mapped_device*>(record);
    if (device->devices) {
        for (uint64_t i = 0; i < device->count; ++i) __zarn_free(device->devices[i], ZARN_POS);
        __zarn_free(device->devices, ZARN_POS);
    }
    __zarn_free(device->id, ZARN_POS);
}

}  // extern "C"

namespace lenel {

int fill_devices(lenel_gateway_state& state, const char* text) {
    Json parsed = parse_object(text);
    if (!parsed) {
        zarn_log(LOG_ERROR, "Cannot process LENEL_MAPPED_DEVICES. It's not a json.\n");
        return -1;
    }
    const size_t members = zarn_json_object_size(parsed.get());
    if (members == 0) {
        zarn_log(LOG_WARNING, "Absent mapped devices\n");
        state.mapped_devices.reset();
        return 0;
    }
    state.mapped_devices.reset(
        __ao2_container_alloc_hash(kTableObjectOptions, 0, static_cast<unsigned>(members), device_hash_cb,
                                   nullptr, device_cmp_cb, "allocate mapped_devices hash", ZARN_POS));
    if (!state.mapped_devices) return -1;
    for (zarn_json_iter* it = zarn_json_object_iter(parsed.get()); it;
         it = zarn_json_object_iter_next(parsed.get(), it)) {
        const char* name = zarn_json_object_iter_key(it);
        const zarn_json* list = zarn_json_object_iter_value(it);
        if (!is_array(list)) {
            zarn_log(LOG_ERROR, "Failed to parse array for lenel device: '%s'\n", name);
            return -1;
        }
        Ao2Ref<mapped_device> record(static_cast<mapped_device*>(
            __ao2_alloc(sizeof(mapped_device), destroy_mapped_device_cb, 0, "", ZARN_POS)));
        if (!record) return -1;
        const size_t count = zarn_json_array_size(list);
        record->count = count;
        record->devices = static_cast<char**>(__zarn_calloc(count ? count : 1, sizeof(char*), ZARN_POS));
        record->id = __zarn_strdup(name, ZARN_POS);
        if (!record->devices || !record->id) return -1;
        zarn_debug(8, "DeviceID: %s\n", record->id);
        for (size_t i = 0; i < count; ++i) {
            const char* device = string_text(zarn_json_array_get(list, i));
            if (!device) {
                zarn_log(LOG_ERROR, "Failed to parse array for lenel device: '%s'\n", name);
                return -1;
            }
            record->devices[i] = __zarn_strdup(device, ZARN_POS);
            zarn_debug(8, "\tInternal Device: %s\n", record->devices[i]);
        }
        __ao2_link(state.mapped_devices.get(), record.get(), 0, "", ZARN_POS);
    }
    return 0;
}

Ao2Ref<mapped_device> find_mapped_device(const lenel_gateway_state& state, const char* key) {
    if (!state.mapped_devices) return {};
    return Ao2Ref<mapped_device>(static_cast<mapped_device*>(
        __ao2_find(state.mapped_devices.get(), key, OBJ_SEARCH_KEY, "Finding mapped device", ZARN_POS)));
}

}  // namespace lenel
