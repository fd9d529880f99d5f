/*
 * Collects formatted log lines, each with the place that wrote it, for a caller to write through
 * the host logger or for a test to inspect. Each Writer method formats its printf arguments with
 * vformat and appends a LogLine tagged with its kind, its debug level (zero except for debug) and
 * the Writer's place. contains searches the collected lines, and hex_dump formats bytes for trace
 * lines.
 */
#include "log_lines.hpp"

#include <cstdarg>
#include <cstdio>

namespace zarn::urlcam {

namespace {

// A first vsnprintf on a copy measures the text, because a va_list can be walked only once. The
// buffer gets one more byte for the terminating null, which is then trimmed. A formatting error
// (negative count) and an empty result both give an empty string.
std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

}  // namespace

// It is a macro because va_start must run inside the variadic function itself. It relies on that
// function's parameter named format and on the Writer's lines_ and place_.
#define ZARN_URLCAM_ADD_LINE(kind, level)                                                 \
    do {                                                                                  \
        va_list args;                                                                     \
        va_start(args, format);                                                           \
        lines_.lines_.push_back(LogLine{(kind), (level), vformat(format, args), place_}); \
        va_end(args);                                                                     \
    } while (0)

void LogLines::Writer::debug(int level, const char* format, ...) {
    ZARN_URLCAM_ADD_LINE(LineKind::debug, level);
}

void LogLines::Writer::notice(const char* format, ...) {
    ZARN_URLCAM_ADD_LINE(LineKind::notice, 0);
}

void LogLines::Writer::warning(const char* format, ...) {
    ZARN_URLCAM_ADD_LINE(LineKind::warning, 0);
}

void LogLines::Writer::error(const char* format, ...) {
    ZARN_URLCAM_ADD_LINE(LineKind::error, 0);
}

void LogLines::Writer::verbose(const char* format, ...) {
    ZARN_URLCAM_ADD_LINE(LineKind::verbose, 0);
}

#undef ZARN_URLCAM_ADD_LINE

// Linear scan; an empty part matches every line of that kind.
bool LogLines::contains(LineKind kind, std::string_view part) const {
    for (const auto& line : lines_) {
        if (line.kind == kind && line.text.find(part) != std::string::npos) return true;
    }
    return false;
}

// Each byte gives three characters, including a trailing space: {0x0a, 0xff} gives "0a ff ".
std::string hex_dump(const uint8_t* data, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 3);
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0xF];
        text += ' ';
    }
    return text;
}

}  // namespace zarn::urlcam
