// The gateway's one set of accessors on host JSON values: members, their kinds, texts and integers, and the
// texts of whole values. Every accessor takes a null value (an absent member) as it takes a value of another
// kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zarn/cxx/handles.hpp"
#include "zarn/cxx/json_text.hpp"
#include "zarn/json.h"

namespace lenel {

using zarn::cxx::Json;
using zarn::cxx::JsonText;

inline zarn_json* member(const zarn_json* object, const char* key) noexcept {
    return object ? zarn_json_object_get(object, key) : nullptr;
}
inline bool is_type(const zarn_json* value, zarn_json_type type) noexcept {
    return value && zarn_json_typeof(value) == type;
}
inline bool is_object(const zarn_json* value) noexcept {
    return is_type(value, ZARN_JSON_OBJECT);
}
inline bool is_array(const zarn_json* value) noexcept {
    return is_type(value, ZARN_JSON_ARRAY);
}
// The text of a string value, null for anything else.
inline const char* string_text(const zarn_json* value) noexcept {
    return is_type(value, ZARN_JSON_STRING) ? zarn_json_string_get(value) : nullptr;
}
// The text of a string member, null when absent or of another kind.
inline const char* member_text(const zarn_json* object, const char* key) noexcept {
    return string_text(member(object, key));
}
// The value of an integer member, nothing when absent or of another kind.
inline std::optional<intmax_t> member_integer(const zarn_json* object, const char* key) noexcept {
    const zarn_json* value = member(object, key);
    if (!is_type(value, ZARN_JSON_INTEGER)) return std::nullopt;
    return zarn_json_integer_get(value);
}
// A member read as an integer whatever its kind (0 for a member that is not one, as the JSON library reads
// it), nothing when absent: for members that must be present but whose kind OnGuard does not promise.
inline std::optional<intmax_t> member_as_integer(const zarn_json* object, const char* key) noexcept {
    const zarn_json* value = member(object, key);
    if (!value) return std::nullopt;
    return zarn_json_integer_get(value);
}

// A JSON object parsed from a whole text, or null when the text is not one.
inline Json parse_object(const char* text) {
    Json value(text ? zarn_json_load_string(text, 0) : nullptr);
    if (!is_object(value.get())) value.reset();
    return value;
}

// The compact JSON text of a value ("" when it cannot be written).
inline std::string dump(const zarn_json* value) {
    JsonText written(value ? zarn_json_dump_string_format(value, ZARN_JSON_COMPACT) : nullptr);
    return written ? std::string(written.get()) : std::string();
}

// A value as a log line shows it: a string as it is, anything else as JSON.
inline std::string log_text(const zarn_json* value) {
    if (const char* t = string_text(value)) return t;
    return dump(value);
}

}  // namespace lenel
