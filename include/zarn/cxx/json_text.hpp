// Writing texts into JSON by hand: the escape rules in one place.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace zarn::cxx {

// Appends s with JSON string escapes (quotes, backslash, control characters); other bytes pass unchanged.
inline void append_json_escaped(std::string& out, std::string_view s) {
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04X", c);
                out += escape;
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
}

inline std::string json_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_json_escaped(out, s);
    return out;
}

// Appends s as a JSON string: quoted and escaped.
inline void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    append_json_escaped(out, s);
    out.push_back('"');
}

}  // namespace zarn::cxx
