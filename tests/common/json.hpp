// Test support: JSON values (owned), member accessors, and the parts of an audit entry tests read.
#pragma once

#include <jansson.h>

#include <memory>
#include <string>
#include <vector>

namespace zarn::test {

struct JsonDecref {
    void operator()(json_t* value) const noexcept { json_decref(value); }
};
using Json = std::unique_ptr<json_t, JsonDecref>;

// Any JSON value; null when the text is not JSON.
inline Json parse_json(const std::string& text) {
    return Json(json_loads(text.c_str(), JSON_DECODE_ANY, nullptr));
}

inline std::string dump_json(const json_t* value) {
    if (!value) return "<null>";
    char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out = text ? text : "";
    free(text);
    return out;
}

// A member's text, "<none>" when it is missing or not a string (so a failed check names it).
inline std::string text_of(const json_t* object, const char* key) {
    const json_t* value = json_object_get(object, key);
    return json_is_string(value) ? json_string_value(value) : std::string("<none>");
}

// A member's integer, -1 when it is missing or not an integer.
inline long long integer_of(const json_t* object, const char* key) {
    const json_t* value = json_object_get(object, key);
    return json_is_integer(value) ? json_integer_value(value) : -1;
}

// The texts of an array (other members left out).
inline std::vector<std::string> strings_of(const json_t* array) {
    std::vector<std::string> out;
    size_t i;
    const json_t* item;
    json_array_foreach(array, i, item) {
        if (json_is_string(item)) out.emplace_back(json_string_value(item));
    }
    return out;
}

// An audit entry as the host lists it: {"context":..., "v2":{"classifiers":{NAME:{...}}, "witnesses":[...]}}.
inline const json_t* classifiers_of(const json_t* entry) {
    return json_object_get(json_object_get(entry, "v2"), "classifiers");
}
inline const json_t* classifier(const json_t* entry, const char* name) {
    return json_object_get(classifiers_of(entry), name);
}
// The "value" text of a classifier, "<none>" when the classifier or its value is missing.
inline std::string classifier_value(const json_t* entry, const char* name) {
    return text_of(classifier(entry, name), "value");
}

}  // namespace zarn::test
