// Event translation: an OnGuard event (live or logged) becomes a host audit entry whose context is derived
// from the event's content, so that the same event always names the same entry on this host.
#pragma once

#include <cstdint>
#include <string>

#include "lenel_state.hpp"

namespace lenel {

// One OnGuard event as translation reads it. The texts are borrowed from the event's JSON value.
struct OnGuardEvent {
    int16_t alarm_ack_blue_channel = 0;
    int16_t alarm_ack_green_channel = 0;
    int16_t alarm_ack_red_channel = 0;
    int16_t alarm_blue_channel = 0;
    int16_t alarm_green_channel = 0;
    int16_t alarm_red_channel = 0;
    int16_t alarm_priority = 0;
    uint8_t event_type = 0;
    uint16_t event_subtype = 0;
    const char* controller_name = nullptr;
    uint16_t controller_id = 0;
    uint16_t device_id = 0;
    uint16_t subdevice_id = 0;
    const char* event_source_name = nullptr;
    uint8_t must_acknowledge = 0;  // set by the caller
    int32_t ack_status = 0;
    const char* alarm_name = nullptr;  // set by the caller
    int64_t time = 0;                  // set by the caller, seconds since 1970
    int32_t serial_number = 0;
    int32_t asset_id = 0;
    int64_t badge_id = 0;
    int32_t cardholder_key = 0;
    const char* cardholder_first_name = nullptr;
    const char* cardholder_last_name = nullptr;
};

// Event times outside 1970-01-01T00:00:00 .. 9999-12-31T23:59:59 are refused.
inline constexpr int64_t kLastEventTime = 253402300799;
inline bool event_time_in_range(int64_t t) noexcept {
    return t >= 0 && t <= kLastEventTime;
}

// The text the context is derived from.
std::string hash_string(const OnGuardEvent& event);
// h = (h * 33) ^ byte from 5381 over the text, modulo 2^32.
uint32_t context_hash(const std::string& text) noexcept;
// The first four groups of the context ("xxxxxxxx-xxxx-xxxx-xxxx"): a version-1 time stamp of the event time
// plus an offset and a clock sequence, both taken from the hash.
std::string context_prefix(uint32_t hash, int64_t time);
// The context: the prefix over the first four groups of a host UUID text (its node group stays).
std::string derive_context(const std::string& uuid_text, const OnGuardEvent& event);
// The hash text of an event whose serial is not the one holding its content context: the content's text
// with the serial added, so that the context depends on the serial alone among events of equal content.
std::string serial_hash_string(const std::string& content, int32_t serial);
// The hash text an event's context comes from: its content's, when its serial holds that context (the first
// serial seen for it), else the serial's own. Remembers the serial.
std::string owned_hash_string(ContextOwners& owners, const OnGuardEvent& event);
// The message text: alarm name, " by " person, " for " source.
std::string message_text(const OnGuardEvent& event);

// Reads the event's members into `event` (the caller has set must_acknowledge, alarm_name and time) and
// translates it. 0, or -1 after logging.
int parse_event(const zarn_json* json, lenel_gateway_state& state, OnGuardEvent& event);
// Pushes the audit entry of a subscribed event (through state.audit_push). 0 (pushed, or not subscribed) or
// -1.
int generate_event(lenel_gateway_state& state, const OnGuardEvent& event);

}  // namespace lenel
