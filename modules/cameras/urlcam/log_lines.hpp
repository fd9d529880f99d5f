// The lines a decision wants written. The camera's decisions do not log themselves: they return these, and
// the loop writes them through the host logger (or a test reads them), so every message text can be checked
// without a host. Each line keeps the place that wrote it (file, line, function), so that the log points
// there and a per-file debug level gates it:
//
//     log.at().debug(4, "Missed audio frames: %d\n", missed);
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

// Where a line was written. (std::source_location is missing from clang 14 with libstdc++; the builtins it
// rests on are there in both compilers.)
struct SourcePlace {
    const char* file = "";
    int line = 0;
    const char* function = "";
};

struct LogLine {
    LineKind kind = LineKind::debug;
    int debug_level = 0;
    std::string text;  // formatted, with the line end of its format
    SourcePlace place;
};

class LogLines {
  public:
    // Adds lines written at one place.
    class Writer {
      public:
        Writer(LogLines& lines, SourcePlace place) noexcept : lines_(lines), place_(place) {}
        void debug(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
        void notice(const char* format, ...) __attribute__((format(printf, 2, 3)));
        void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
        void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
        void verbose(const char* format, ...) __attribute__((format(printf, 2, 3)));

      private:
        LogLines& lines_;
        SourcePlace place_;
    };

    // A writer for the caller's place (the default arguments are taken where at() is called).
    Writer at(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
              const char* function = __builtin_FUNCTION()) noexcept {
        return Writer(*this, SourcePlace{file, line, function});
    }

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
