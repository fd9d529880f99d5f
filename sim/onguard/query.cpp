#include "query.hpp"

#include <cctype>

namespace onguard_sim {

std::string aspnet_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && sim_common::hex_digit(text[i + 1]) >= 0 &&
                   sim_common::hex_digit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(sim_common::hex_digit(text[i + 1]) * 16 +
                                            sim_common::hex_digit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

Query parse_query(std::string_view text) {
    // ASP.NET decodes every part, so nothing is refused.
    return *sim_common::split_query(text,
                                    [](std::string_view part) { return std::optional(aspnet_decode(part)); });
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::optional<std::string> query_value(const Query& query, std::string_view name) {
    for (const auto& [key, value] : query) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

}  // namespace onguard_sim
