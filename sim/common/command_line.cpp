#include "command_line.hpp"

#include <charconv>
#include <cmath>

namespace sim_common {

std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t high) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > high) return std::nullopt;
    return value;
}

std::optional<double> parse_number(std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::uint64_t count_option(const std::string& option, const std::string& text, std::uint64_t high) {
    auto value = parse_count(text, high);
    if (!value) {
        throw UsageError(option + " needs a number from 0 to " + std::to_string(high) + ", not '" + text +
                         "'");
    }
    return *value;
}

unsigned short port_option(const std::string& option, const std::string& text) {
    return static_cast<unsigned short>(count_option(option, text, 65535));
}

double number_option(const std::string& option, const std::string& text) {
    auto value = parse_number(text);
    if (!value) throw UsageError(option + " needs a number, not '" + text + "'");
    return *value;
}

}  // namespace sim_common
