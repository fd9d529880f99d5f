// The lines a decision wants written. The camera's decisions do not log themselves: they return these, and
// the loop writes them through the host logger (or a test reads them), so every message text can be checked
// without a host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::urlcam {

enum class LineKind {
    debug,    // DEBUG at `debug_level`
    notice,   // NOTICE
    warning,  // WARNING
    error,    // ERROR
    verbose,  // verbose line (the caller only asks for it while the device's verbose flag is set)
};

struct LogLine {
    LineKind kind = LineKind::debug;
    int debug_level = 0;
    std::string text;  // formatted, with the line end of its format
};

class LogLines {
  public:
    void debug(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void notice(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void verbose(const char* format, ...) __attribute__((format(printf, 2, 3)));

    const std::vector<LogLine>& lines() const noexcept { return lines_; }
    bool empty() const noexcept { return lines_.empty(); }
    void clear() noexcept { lines_.clear(); }
    // True when a line of that kind holds `part`.
    bool contains(LineKind kind, std::string_view part) const;

  private:
    std::vector<LogLine> lines_;
};

// "%02x " per byte, as the hexadecimal dumps of the trace lines show data.
std::string hex_dump(const uint8_t* data, size_t size);

}  // namespace zarn::urlcam
