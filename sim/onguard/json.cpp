#include "json.hpp"

#include <cstdlib>

namespace onguard_sim {

std::string json_text(const json_t* value) {
    if (!value) return "null";
    std::unique_ptr<char, decltype(&free)> text(json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY), &free);
    return text ? std::string(text.get()) : std::string("null");
}

JsonPtr json_parse(std::string_view text) {
    json_error_t error;
    return json_own(json_loadb(text.data(), text.size(), JSON_DECODE_ANY, &error));
}

std::optional<std::string> json_string_member(const json_t* object, const char* name) {
    const json_t* value = json_object_get(object, name);
    if (!json_is_string(value)) return std::nullopt;
    return std::string(json_string_value(value), json_string_length(value));
}

std::optional<long long> json_integer_member(const json_t* object, const char* name) {
    const json_t* value = json_object_get(object, name);
    if (!json_is_integer(value)) return std::nullopt;
    return json_integer_value(value);
}

std::string error_body(std::string_view code, std::string_view message) {
    JsonPtr error = json_own(json_object());
    json_object_set_new(error.get(), "code", json_stringn(code.data(), code.size()));
    json_object_set_new(error.get(), "message", json_stringn(message.data(), message.size()));
    JsonPtr body = json_own(json_object());
    json_object_set_new(body.get(), "error", error.release());
    return json_text(body.get());
}

}  // namespace onguard_sim
