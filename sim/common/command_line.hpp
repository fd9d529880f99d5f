// What the simulators' command lines share: the usage error, the parse result, and the checks of numbers.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sim_common {

// A command line that cannot be used; the text says what is wrong. Ends the program with 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <typename Options>
struct CommandLine {
    Options options;
    bool help = false;
    std::string error;  // empty when the command line is usable
};

// Runs `parse_into` (which throws UsageError) and keeps its complaint in `error`.
template <typename Options, typename Parse>
CommandLine<Options> read_command_line(int argc, char** argv, Parse parse_into) {
    CommandLine<Options> out;
    try {
        parse_into(out, argc, argv);
    } catch (const UsageError& e) {
        out.error = e.what();
    }
    return out;
}

// The whole text as a whole number from 0 to `high`; nothing for anything else.
std::optional<std::uint64_t> parse_count(std::string_view text,
                                         std::uint64_t high = std::numeric_limits<std::uint64_t>::max());
// The whole text as a finite decimal number; nothing for anything else.
std::optional<double> parse_number(std::string_view text);

// The option's value as a whole number from 0 to `high`, or a UsageError that says so.
std::uint64_t count_option(const std::string& option, const std::string& text, std::uint64_t high);
// A TCP port; 0 asks for a free one.
unsigned short port_option(const std::string& option, const std::string& text);
// The option's value as a finite number, or a UsageError that says so.
double number_option(const std::string& option, const std::string& text);

}  // namespace sim_common
