#include "events.hpp"

#include <algorithm>

namespace onguard_sim {

namespace {

// Members that carry the event's own fields rather than go into `members`.
bool is_own_field(const char* key) {
    static const char* const kOwn[] = {
        "timestamp",     "description", "alarm_name", "must_acknowledge", "alarm_must_acknowledge",
        "serial_number", "ack_status",  "live"};
    return std::any_of(std::begin(kOwn), std::end(kOwn),
                       [&](const char* own) { return std::string_view(key) == own; });
}

long long integer_or(const json_t* object, const char* name, long long fallback) {
    const json_t* value = json_object_get(object, name);
    return json_is_integer(value) ? json_integer_value(value) : fallback;
}

const json_t* find_item(const Catalogue& catalogue, const char* kind,
                        std::initializer_list<std::pair<const char*, long long>> keys) {
    for (const auto& item : catalogue.items(*find_kind(kind))) {
        bool all = std::all_of(keys.begin(), keys.end(), [&](const auto& key) {
            return integer_or(item.get(), key.first, -1) == key.second;
        });
        if (all) return item.get();
    }
    return nullptr;
}

const char* text_of(const json_t* item, const char* name) {
    const json_t* value = json_object_get(item, name);
    return json_is_string(value) ? json_string_value(value) : nullptr;
}

void drop_omitted(const OnGuardEvent& event, json_t* object) {
    for (const auto& name : event.omitted) {
        for (const char* alias : {"timestamp", "serial_number", "ack_status"}) {
            if (name == alias) json_object_del(object, alias);
        }
        if (name == "description" || name == "alarm_name") {
            json_object_del(object, "description");
            json_object_del(object, "alarm_name");
        }
        if (name == "must_acknowledge" || name == "alarm_must_acknowledge") {
            json_object_del(object, "must_acknowledge");
            json_object_del(object, "alarm_must_acknowledge");
        }
    }
}

}  // namespace

JsonPtr live_json(const OnGuardEvent& event) {
    JsonPtr object = json_own(json_deep_copy(event.members.get()));
    json_object_set_new(object.get(), "timestamp", json_integer(event.time_ms));
    json_object_set_new(object.get(), "serial_number", json_integer(event.serial_number));
    json_object_set_new(object.get(), "alarm_name", json_string(event.description.c_str()));
    json_object_set_new(object.get(), "alarm_must_acknowledge", json_boolean(event.must_acknowledge));
    if (event.ack_status != 0)
        json_object_set_new(object.get(), "ack_status", json_integer(event.ack_status));
    drop_omitted(event, object.get());
    return object;
}

JsonPtr logged_json(const OnGuardEvent& event, UtcOffset offset) {
    const UtcOffset& cached = event.logged_cache_offset;
    if (event.logged_cache && event.logged_cache_ack_status == event.ack_status &&
        cached.minutes == offset.minutes && cached.utc_as_z == offset.utc_as_z &&
        cached.fractional == offset.fractional)
        return json_own(json_incref(event.logged_cache.get()));
    JsonPtr object = json_own(json_deep_copy(event.members.get()));
    std::int64_t seconds = event.time_ms >= 0 ? event.time_ms / 1000 : -((-event.time_ms + 999) / 1000);
    const int ms = static_cast<int>(event.time_ms - seconds * 1000);
    json_object_set_new(object.get(), "timestamp",
                        json_string(format_timestamp(seconds, offset, ms).c_str()));
    json_object_set_new(object.get(), "serial_number", json_integer(event.serial_number));
    json_object_set_new(object.get(), "description", json_string(event.description.c_str()));
    json_object_set_new(object.get(), "must_acknowledge", json_boolean(event.must_acknowledge));
    if (event.ack_status != 0)
        json_object_set_new(object.get(), "ack_status", json_integer(event.ack_status));
    drop_omitted(event, object.get());
    // Callers only read it (and put it in lists), so one value serves them all.
    event.logged_cache = json_own(json_incref(object.get()));
    event.logged_cache_ack_status = event.ack_status;
    event.logged_cache_offset = offset;
    return object;
}

std::string make_event(const json_t* request, int serial_number, const Catalogue& catalogue,
                       OnGuardEvent& out) {
    if (!json_is_object(request)) return "an event must be a JSON object";
    out = OnGuardEvent{};
    out.members = json_own(json_object());
    json_t* members = out.members.get();
    // Defaults first so that given members keep the caller's order after them.
    const std::pair<const char*, long long> kDefaults[] = {
        {"alarm_ack_blue_channel", 0},
        {"alarm_ack_green_channel", 255},
        {"alarm_ack_red_channel", 0},
        {"alarm_blue_channel", 0},
        {"alarm_green_channel", 0},
        {"alarm_red_channel", 255},
        {"alarm_priority", 50},
        {"controller_id", 1},
        {"device_id", 0},
        {"subdevice_id", 0},
        {"event_type", 4},
        {"event_subtype", 13},
    };
    json_object_set_new(members, "business_event_class", json_string("hardware_event"));
    for (auto [name, value] : kDefaults) json_object_set_new(members, name, json_integer(value));

    const char* key = nullptr;
    json_t* value = nullptr;
    json_object_foreach(const_cast<json_t*>(request), key, value) {
        if (is_own_field(key)) continue;
        json_object_set(members, key, value);
    }
    const long long controller = integer_or(members, "controller_id", 1);
    const long long device = integer_or(members, "device_id", 0);
    const long long subdevice = integer_or(members, "subdevice_id", 0);
    if (!json_object_get(request, "controller_name")) {
        const json_t* panel = find_item(catalogue, "panels", {{"ID", controller}});
        std::string name =
            panel && text_of(panel, "Name") ? text_of(panel, "Name") : "Panel " + std::to_string(controller);
        json_object_set_new(members, "controller_name", json_string(name.c_str()));
    }
    if (!json_object_get(request, "event_source_name") && device != 0) {
        const json_t* source =
            subdevice == 0
                ? find_item(catalogue, "readers", {{"PanelID", controller}, {"ReaderID", device}})
                : find_item(catalogue, "alarm_inputs",
                            {{"PanelID", controller}, {"AlarmPanelID", device}, {"InputID", subdevice}});
        if (source && text_of(source, "Name"))
            json_object_set_new(members, "event_source_name", json_string(text_of(source, "Name")));
    }
    // A member given as null is one the caller wants left out.
    for (void* it = json_object_iter(members); it;) {
        void* next = json_object_iter_next(members, it);
        if (json_is_null(json_object_iter_value(it))) json_object_del(members, json_object_iter_key(it));
        it = next;
    }

    // Own fields given as null are left out of what is sent; their values get the defaults.
    JsonPtr given = json_own(json_deep_copy(request));
    for (void* it = json_object_iter(given.get()); it;) {
        void* next = json_object_iter_next(given.get(), it);
        const char* name = json_object_iter_key(it);
        if (is_own_field(name) && json_is_null(json_object_iter_value(it))) {
            out.omitted.emplace_back(name);
            json_object_del(given.get(), name);
        }
        it = next;
    }
    request = given.get();

    const json_t* stamp = json_object_get(request, "timestamp");
    if (!stamp) {
        out.time_ms = now_ms();
    } else if (json_is_integer(stamp)) {
        out.time_ms = json_integer_value(stamp);
        // Years 0 to 9999 are what the time texts can show.
        if (out.time_ms < -62167219200000LL || out.time_ms > 253402300799999LL) {
            return "\"timestamp\" is out of the years 0 to 9999";
        }
    } else if (json_is_string(stamp)) {
        auto ms = parse_timestamp_ms(json_string_value(stamp));
        if (!ms) return std::string("\"timestamp\" is not a time: ") + json_string_value(stamp);
        out.time_ms = *ms;
    } else {
        return "\"timestamp\" must be milliseconds since 1970 or a time text";
    }

    const json_t* description = json_object_get(request, "description");
    if (!description) description = json_object_get(request, "alarm_name");
    if (description && !json_is_string(description)) return "\"description\" must be a text";
    if (description) {
        out.description = json_string_value(description);
    } else {
        const json_t* subtype = find_item(catalogue, "event_subtypes",
                                          {{"TypeID", integer_or(members, "event_type", -1)},
                                           {"SubtypeID", integer_or(members, "event_subtype", -1)}});
        out.description =
            subtype && text_of(subtype, "Description") ? text_of(subtype, "Description") : "Hardware event";
    }
    const json_t* must = json_object_get(request, "must_acknowledge");
    if (!must) must = json_object_get(request, "alarm_must_acknowledge");
    if (must && !json_is_boolean(must)) return "\"must_acknowledge\" must be true or false";
    out.must_acknowledge = must && json_is_true(must);
    const json_t* serial = json_object_get(request, "serial_number");
    if (serial && (!json_is_integer(serial) || json_integer_value(serial) < 0 ||
                   json_integer_value(serial) >= 2147483647)) {
        return "\"serial_number\" must be an integer from 0 to 2147483646";
    }
    out.serial_number = serial ? static_cast<int>(json_integer_value(serial)) : serial_number;
    const json_t* ack = json_object_get(request, "ack_status");
    if (ack && !json_is_integer(ack)) return "\"ack_status\" must be an integer";
    out.ack_status = ack ? static_cast<int>(json_integer_value(ack)) : 0;
    return {};
}

OnGuardEvent& EventLog::add(OnGuardEvent event) {
    next_serial_ = std::max(next_serial_, event.serial_number + 1);
    events_.push_back(std::move(event));
    return events_.back();
}

}  // namespace onguard_sim
