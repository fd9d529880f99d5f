// Event translation: an OnGuard event's members, its context and its audit entry.
#include "lenel_translation.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lenel_devices.hpp"
#include "lenel_events.hpp"
#include "lenel_keys.hpp"
#include "zarn/logger.h"
#include "zarn/utils.h"

namespace {

// 100-nanosecond intervals from 1582-10-15 (the version-1 UUID epoch) to 1970-01-01.
constexpr uint64_t kUuidEpochOffset = 0x01B21DD213814000ull;

// A member `key` holding text, as a new JSON object; null when the text cannot be a JSON string (not UTF-8).
zarn_json* text_object(const char* key, const char* text) {
    // The object is held by lenel::Json until it is complete, so any failed step drops it. On
    // success the caller receives the only reference through release().
    lenel::Json object(zarn_json_object_create());
    zarn_json* string = zarn_json_string_create(text);
    if (!object || !string || zarn_json_object_set(object.get(), key, string) != 0) return nullptr;
    return object.release();
}

// {"value": "0"} to {"value": "255"} and {"value": "gateway"}: classifiers that repeat from event to event
// (flags, alarm and panel ids), made once and shared by every entry (a reference each) instead of being
// built again for each event. No one changes them after they are made, so entries on any thread may hold
// them.
class SharedValues {
  public:
    // Released when the plug-in is unloaded, after its devices are gone; an entry still holding a value
    // keeps it alive through its own reference.
    static const SharedValues& get() {
        // A function-local static is built once, on the first call, and C++ makes that
        // construction thread-safe. Later calls return the same table.
        static const SharedValues values;
        return values;
    }
    // A new reference to the shared value of a small number, or null for any other number.
    zarn_json* number(long long n) const {
        // For n from 0 to 255 this returns a fresh reference to the prebuilt {"value": "n"}, so
        // number(7) shares the object made for "7". For -1 or 256 it returns null, and the caller
        // then builds its own value.
        return n >= 0 && n < static_cast<long long>(numbers_.size()) ? zarn_json_ref(numbers_[n].get())
                                                                     : nullptr;
    }
    zarn_json* gateway() const { return zarn_json_ref(gateway_.get()); }

  private:
    // All 256 number objects and the gateway object are made here, when the shared table is first
    // used.
    SharedValues() : gateway_(text_object("value", "gateway")) {
        for (size_t n = 0; n < numbers_.size(); ++n)
            numbers_[n].reset(text_object("value", std::to_string(n).c_str()));
    }
    std::array<lenel::Json, 256> numbers_;
    lenel::Json gateway_;
};

// Sets the entry's classifiers as values, not as texts to parse again: the same members
// zarn_auditentry_add_classifier2 would make, at a fraction of the cost for every event.
class Classifiers {
  public:
    // This finds the entry's "v2" member and, inside it, "classifiers". If either is missing,
    // operator bool reports false and the entry is refused.
    explicit Classifiers(zarn_auditentry* entry)
        : classifiers_(lenel::member(lenel::member(zarn_auditentry_json(entry), "v2"), "classifiers")) {}
    explicit operator bool() const noexcept { return lenel::is_object(classifiers_); }
    void value(const char* name, const char* text) { set(name, text_object("value", text)); }
    void number(const char* name, long long n) {
        // Small numbers reuse a shared reference and avoid an allocation. Larger ones, such as a
        // TIMESTAMP like 1700000000, are formatted below.
        if (zarn_json* shared = SharedValues::get().number(n)) {
            set(name, shared);
            return;
        }
        char digits[24];
        *std::to_chars(digits, digits + sizeof digits - 1, n).ptr = '\0';
        value(name, digits);
    }
    void shared(const char* name, zarn_json* value) { set(name, value); }
    // {"attrs": {"text": text}}
    void attrs_text(const char* name, const std::string& text) {
        // The inner {"text": ...} is built first. The outer object is only created when the text
        // was valid UTF-8.
        zarn_json* attrs = text_object("text", text.c_str());
        lenel::Json object(attrs ? zarn_json_object_create() : nullptr);
        if (!object || zarn_json_object_set(object.get(), "attrs", attrs) != 0) return;
        set(name, object.release());
    }

  private:
    void set(const char* name, zarn_json* value) {
        // A null value is dropped. A classifier whose text could not become a JSON string is
        // therefore left out of the entry rather than failing it.
        if (value) zarn_json_object_set(classifiers_, name, value);
    }
    zarn_json* classifiers_;
};

}  // namespace

namespace lenel {

// The order of the fields decides the hash and so the context. Any reordering or format change
// gives every event a different context than before. The seven channels and priority come first,
// red before green before blue, then the five ids with width argument 3, then asset, badge,
// cardholder and time, all joined by '/'.
std::string hash_string(const OnGuardEvent& e) {
    std::string text;
    text.reserve(160);
    const long long fields[] = {e.alarm_ack_red_channel, e.alarm_ack_green_channel, e.alarm_ack_blue_channel,
                                e.alarm_red_channel,     e.alarm_green_channel,     e.alarm_blue_channel,
                                e.alarm_priority};
    for (long long n : fields) {
        append_decimal(text, n);
        text += '/';
    }
    for (unsigned n : {unsigned{e.controller_id}, unsigned{e.device_id}, unsigned{e.subdevice_id},
                       unsigned{e.event_type}, unsigned{e.event_subtype}}) {
        append_decimal(text, n, 3);
        text += '/';
    }
    append_decimal(text, e.asset_id);
    text += '/';
    append_decimal(text, e.badge_id);
    text += '/';
    append_decimal(text, e.cardholder_key);
    text += '/';
    append_decimal(text, e.time);
    return text;
}

// Empty text gives 5381. For "a" (97) the result is 5381*33 = 177573, and 177573 ^ 97 = 177604.
// Unsigned arithmetic wraps modulo 2^32.
uint32_t context_hash(const std::string& text) noexcept {
    uint32_t h = 5381;
    for (unsigned char b : text) h = (h * 33u) ^ b;
    return h;
}

namespace {

// Appends the `digits` low hexadecimal digits of v (lower case).
void append_hex(std::string& out, uint64_t v, int digits) {
    constexpr char kHex[] = "0123456789abcdef";
    // Nibbles are emitted from the highest requested one down. For example, v = 0x1234abcd with 4
    // digits gives "abcd".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xFu];
}

// The context of an event with this hash text and time, over a host UUID text.
std::string context_of(const std::string& uuid_text, const std::string& hashed, int64_t time) {
    // The prefix is 23 characters. It overwrites the UUID text's first four groups, while the
    // fifth group from character 23 on stays the host's. A UUID text shorter than 23 characters is
    // padded first, so the result is just the prefix.
    const std::string prefix = context_prefix(context_hash(hashed), time);
    std::string context = uuid_text;
    if (context.size() < prefix.size()) context.resize(prefix.size());
    context.replace(0, prefix.size(), prefix);
    return context;
}

}  // namespace

std::string context_prefix(uint32_t hash, int64_t time) {
    // The low 14 bits of the hash, with the top bit set. For a hash of 0x12345678 the low bits are
    // 0x1678, which gives 0x9678.
    const uint32_t clock_seq = (hash & 0x3FFFu) | 0x8000u;
    // Bits 14 to 30 of the hash, in 100-nanosecond units of 1 microsecond.
    const uint64_t offset = static_cast<uint64_t>((hash >> 14) & 0x1FFFFu) * 10u;
    // Even at kLastEventTime, time*10^7 is about 2.5e18, so the sum stays inside uint64_t.
    // Negative times are expected to have been refused by event_time_in_range.
    const uint64_t stamp = static_cast<uint64_t>(time) * 10000000u + kUuidEpochOffset + offset;
    // "%08x-%04x-%04x-%04x"; every value fits its width.
    std::string text;
    text.reserve(23);
    // These are time_low, time_mid and time_hi. The third group keeps stamp bits 48 to 59 and sets
    // the version nibble to 1, so bits 60 to 63 are dropped.
    append_hex(text, stamp & 0xFFFFFFFFu, 8);
    text += '-';
    append_hex(text, (stamp >> 32) & 0xFFFFu, 4);
    text += '-';
    append_hex(text, ((stamp >> 48) & 0x0FFFu) | 0x1000u, 4);
    text += '-';
    append_hex(text, clock_seq, 4);
    return text;
}

std::string derive_context(const std::string& uuid_text, const OnGuardEvent& event) {
    return context_of(uuid_text, hash_string(event), event.time);
}

// The first serial seen for a (hash, time) key owns it. The same serial again returns true, and
// any other serial returns false. A key seen again keeps its place in the order. Once more than
// kCapacity keys are held, the oldest is forgotten, and the next serial to arrive with it takes it
// over.
bool ContextOwners::holds(uint32_t hash, int64_t time, int32_t serial) {
    const Key key{hash, time};
    auto [at, added] = owners_.try_emplace(key, serial);
    if (!added) return at->second == serial;
    order_.push_back(key);
    if (order_.size() > kCapacity) {
        owners_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

// The context prefix depends only on the time and hash bits 0 to 30. Appending '/' until those
// bits differ from the content's therefore guarantees that this serial's context differs from the
// content owner's at the same time.
std::string serial_hash_string(const std::string& content, int32_t serial) {
    std::string text = content;
    text += "/serial/";
    append_decimal(text, serial);
    // The 31 bits a context takes from its hash could still match the content's: the text grows until they
    // differ, the same way on every runner.
    const uint32_t content_bits = context_hash(content) & 0x7FFFFFFFu;
    while ((context_hash(text) & 0x7FFFFFFFu) == content_bits) text += '/';
    return text;
}

// This must be called once per translated event, because holds() records the serial as the owner
// when the key is new.
std::string owned_hash_string(ContextOwners& owners, const OnGuardEvent& event) {
    std::string content = hash_string(event);
    if (owners.holds(context_hash(content), event.time, event.serial_number)) return content;
    return serial_hash_string(content, event.serial_number);
}

// For example, alarm "Access Granted", cardholder "Ann" "Lee" and source "Door 1" give "Access
// Granted by Ann Lee for Door 1". With no names but badge 42, it gives "Access Granted by 42 for
// Door 1".
std::string message_text(const OnGuardEvent& e) {
    std::string text = or_null_text(e.alarm_name);
    if (e.cardholder_first_name && e.cardholder_last_name) {
        text.append(" by ").append(e.cardholder_first_name).append(" ").append(e.cardholder_last_name);
    } else if (e.badge_id != 0) {
        text += " by ";
        append_decimal(text, e.badge_id);
    }
    if (e.event_source_name) text.append(" for ").append(e.event_source_name);
    return text;
}

// ack_status is optional and defaults to 0. The required members are checked in table order, and
// the first missing one logs its message and returns -1, leaving `e` partly filled.
int parse_event(const zarn_json* json, lenel_gateway_state& state, OnGuardEvent& e) {
    e.ack_status = static_cast<int32_t>(member_as_integer(json, "ack_status").value_or(0));
    struct Required {
        const char* key;
        const char* missing;
        intmax_t value = 0;
    };
    Required channels[] = {
        {"alarm_ack_blue_channel", "Failed to parse alarm_ack_blue_channel of event\n"},
        {"alarm_ack_green_channel", "Failed to parse alarm_ack_green_channel of event\n"},
        {"alarm_ack_red_channel", "Failed to parse alarm_ack_red_channel of event\n"},
        {"alarm_blue_channel", "Failed to parse alarm_blue_channel of event\n"},
        {"alarm_green_channel", "Failed to parse alarm_green_channel of event\n"},
        {"alarm_red_channel", "Failed to parse alarm_red_channel of event\n"},
        {"alarm_priority", "Failed to parse alarm_priority of event\n"},
    };
    for (auto& field : channels) {
        auto value = member_as_integer(json, field.key);
        if (!value) {
            zarn_log(LOG_ERROR, "%s", field.missing);
            return -1;
        }
        field.value = *value;
    }
    // The indices must follow the table order above, which lists blue first. The casts narrow
    // modulo 2^16, so 70000 becomes 4464.
    e.alarm_ack_blue_channel = static_cast<int16_t>(channels[0].value);
    e.alarm_ack_green_channel = static_cast<int16_t>(channels[1].value);
    e.alarm_ack_red_channel = static_cast<int16_t>(channels[2].value);
    e.alarm_blue_channel = static_cast<int16_t>(channels[3].value);
    e.alarm_green_channel = static_cast<int16_t>(channels[4].value);
    e.alarm_red_channel = static_cast<int16_t>(channels[5].value);
    e.alarm_priority = static_cast<int16_t>(channels[6].value);

    e.event_source_name = member_text(json, "event_source_name");
    e.controller_name = member_text(json, "controller_name");
    // controller_name is required, but event_source_name may be null.
    if (!e.controller_name) {
        zarn_log(LOG_ERROR, "Failed to parse controller_name of event\n");
        return -1;
    }
    Required ids[] = {
        {"controller_id", "Failed to parse controller id of event\n"},
        {"device_id", "Failed to parse device id of event\n"},
        {"subdevice_id", "Failed to parse subdevice id of event\n"},
        {"event_type", "Failed to parse event type id of event\n"},
        {"event_subtype", "Failed to parse event subtype of event\n"},
        {"serial_number", "Failed to parse serial_number of event\n"},
    };
    for (auto& field : ids) {
        auto value = member_as_integer(json, field.key);
        if (!value) {
            zarn_log(LOG_ERROR, "%s", field.missing);
            return -1;
        }
        field.value = *value;
    }
    // event_type narrows to eight bits, so 300 becomes 44. The others narrow to sixteen bits.
    e.controller_id = static_cast<uint16_t>(ids[0].value);
    e.device_id = static_cast<uint16_t>(ids[1].value);
    e.subdevice_id = static_cast<uint16_t>(ids[2].value);
    e.event_type = static_cast<uint8_t>(ids[3].value);
    e.event_subtype = static_cast<uint16_t>(ids[4].value);
    e.serial_number = static_cast<int32_t>(ids[5].value);

    e.badge_id = static_cast<int64_t>(member_as_integer(json, "badge_id").value_or(0));
    // asset_id may arrive as text or as a number. Text without leading digits parses as 0.
    if (const char* asset = member_text(json, "asset_id"))
        e.asset_id = static_cast<int32_t>(std::strtoll(asset, nullptr, 10));
    else
        e.asset_id = static_cast<int32_t>(member_as_integer(json, "asset_id").value_or(0));
    e.cardholder_key = static_cast<int32_t>(member_as_integer(json, "cardholder_key").value_or(0));
    e.cardholder_first_name = member_text(json, "cardholder_first_name");
    e.cardholder_last_name = member_text(json, "cardholder_last_name");

    if (generate_event(state, e) == -1) {
        zarn_log(LOG_ERROR, "Failed to generate event\n");
        return -1;
    }
    return 0;
}

int generate_event(lenel_gateway_state& state, const OnGuardEvent& e) {
    // This is a time-based host UUID. Only its node group survives in the context.
    HostText uuid(reinterpret_cast<char*>(zarn_uuid_generate_time(nullptr)));
    if (!uuid) {
        zarn_log(LOG_ERROR, "Failed to generate uuid for event\n");
        return -1;
    }
    // The 40 zeroed bytes hold the 36-character UUID text and its terminator.
    char uuid_text[40] = {};
    zarn_uuid_to_str(reinterpret_cast<const zarn_uuid*>(uuid.get()), uuid_text, sizeof uuid_text);

    const std::string device = device_key(e.controller_id, e.device_id, e.subdevice_id);
    const std::string kind = event_key(e.event_type, e.event_subtype);
    Ao2Ref<mapped_device> mapped = find_mapped_device(state, device.c_str());
    Ao2Ref<mapped_event> subscribed = find_mapped_event(state, kind.c_str());
    // Only events that become entries claim their content's context for their serial.
    const std::string hashed = subscribed ? owned_hash_string(state.context_owners, e) : hash_string(e);
    if (state.verbose_on()) zarn_verbose("%s\n", hashed.c_str());
    const std::string context = context_of(uuid_text, hashed, e.time);

    if (zarn_debug_enabled(1, ZARN_MODULE, __FILE__)) {
        const time_t when = static_cast<time_t>(e.time);
        // ctime_r needs 26 bytes and ends its text with a newline. The preset "\n" keeps the log
        // line terminated if it fails.
        char when_text[64] = "\n";
        ctime_r(&when, when_text);
        zarn_log(
            LOG_DEBUG,
            "[RECV_LENEL]Event: device id: %s, event id: %s, description: %s, uuid: [%s] timestamp: %lld, "
            "time: %s",
            device.c_str(), kind.c_str(), or_null_text(e.alarm_name), context.c_str(),
            static_cast<long long>(e.time), when_text);
    }

    // Unsubscribed events are only logged, and count as success.
    if (!subscribed) return 0;

    Ao2Ref<zarn_auditentry> entry(
        zarn_auditentry_alloc(state.settings.objid.c_str(), 6, context.c_str(), nullptr));
    if (!entry) {
        zarn_log(LOG_ERROR, "Failed to create audit entry for guid: '%s'\n", context.c_str());
        return -1;
    }
    Classifiers classify(entry.get());
    // A missing or non-object classifiers member fails the event like a failed allocation.
    if (!classify) {
        zarn_log(LOG_ERROR, "Failed to create audit entry for guid: '%s'\n", context.c_str());
        return -1;
    }
    if (e.cardholder_first_name && e.cardholder_last_name) {
        classify.value("CARDHOLDER-FIRST-NAME", e.cardholder_first_name);
        classify.value("CARDHOLDER-LAST-NAME", e.cardholder_last_name);
    }
    if (e.badge_id != 0) classify.number("BADGE-ID", e.badge_id);
    if (e.alarm_name && std::strstr(e.alarm_name, "Granted")) classify.number("ACCESS", 1);
    if (e.alarm_name && std::strstr(e.alarm_name, "Denied")) classify.number("ACCESS", 0);
    if (e.event_source_name) classify.value("DEVICE-NAME", e.event_source_name);
    classify.attrs_text("message", message_text(e));
    // The mapped event's type, the serial number and the timestamp can exceed 255. They then take
    // the formatted path instead of the shared values.
    classify.number("EVENT-TYPE", subscribed->type);
    classify.shared("EVENT-SOURCE", SharedValues::get().gateway());
    classify.number("EXTERNAL", 1);
    classify.number("SERIAL-NUMBER", e.serial_number);
    classify.number("ALARM-ID", e.event_type);
    classify.number("PANEL-ID", e.controller_id);
    classify.number("TIMESTAMP", e.time);
    // An event already acknowledged in OnGuard is marked ACK and ACK-CONFIRM. Otherwise
    // ACK-REQUIRE carries the caller's must_acknowledge.
    if (e.ack_status != 0) {
        classify.number("ACK", 1);
        classify.number("ACK-CONFIRM", 1);
    } else {
        classify.number("ACK-REQUIRE", e.must_acknowledge);
    }
    if (mapped) {
        // Every device mapped to the event's controller, device and subdevice key is added both as
        // a witness and as a snapshot.
        for (uint64_t i = 0; i < mapped->count; ++i) {
            zarn_auditentry_add_witness(entry.get(), mapped->devices[i]);
            zarn_auditentry_add_snapshot(entry.get(), mapped->devices[i]);
        }
    }
    zarn_auditentry_dump(entry.get());
    // audit_push defaults to zarn_auditlog_push. The entry reference held here is released when
    // `entry` leaves scope.
    state.audit_push(entry.get());
    return 0;
}

}  // namespace lenel
