#pragma once

#include <jansson.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace onguard_sim {

// One owned reference to a jansson value.
struct JsonRelease {
    void operator()(json_t* value) const { json_decref(value); }
};
using JsonPtr = std::unique_ptr<json_t, JsonRelease>;

inline JsonPtr json_own(json_t* value) {
    return JsonPtr(value);
}

// A new reference to a borrowed value.
inline JsonPtr json_share(json_t* value) {
    return JsonPtr(json_incref(value));
}

// Compact text of a value; "null" for nothing.
std::string json_text(const json_t* value);

// The value, or nothing when the text is not JSON.
JsonPtr json_parse(std::string_view text);

std::optional<std::string> json_string_member(const json_t* object, const char* name);
std::optional<long long> json_integer_member(const json_t* object, const char* name);

// A JSON object {"error":{"code":..,"message":..}}, the shape of every OpenAccess error reply.
std::string error_body(std::string_view code, std::string_view message);

}  // namespace onguard_sim
