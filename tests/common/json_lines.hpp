// Test support: reading what a program printed or a server answered, as lines and as JSON values.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "json.hpp"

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

}  // namespace zarn::test
