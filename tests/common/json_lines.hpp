// Test support: reading what a program printed or a server answered, as lines and as JSON values.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zarn::test {

// The lines of a text, empty ones left out.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// How many lines hold `needle`.
inline size_t count_lines(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (const auto& line : lines_of(text)) n += line.find(needle) != std::string::npos;
    return n;
}

struct JsonDecref {
    void operator()(json_t* value) const noexcept { json_decref(value); }
};
using Json = std::unique_ptr<json_t, JsonDecref>;

// Any JSON value; null when the text is not JSON.
inline Json parse_json(const std::string& text) {
    return Json(json_loads(text.c_str(), JSON_DECODE_ANY, nullptr));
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

}  // namespace zarn::test
