// Query strings of the simulators' requests: "a=1&b=x%20y" as name/value pairs, in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim_common {

using Query = std::vector<std::pair<std::string, std::string>>;

// The value of a hex digit, or -1.
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits the text at "&" and "=" (empty pairs skipped) and decodes each name and value with
// `decode`, a function from std::string_view to std::optional<std::string>: nothing when it refuses one.
template <typename Decode>
std::optional<Query> split_query(std::string_view text, Decode decode) {
    Query query;
    while (!text.empty()) {
        auto amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::optional<std::string> name = decode(pair.substr(0, eq));
        std::optional<std::string> value =
            decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!name || !value) return std::nullopt;
        query.emplace_back(std::move(*name), std::move(*value));
    }
    return query;
}

}  // namespace sim_common
