#include "log_line.hpp"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace sim_common {

namespace {

const char* g_program_name = "sim";

}  // namespace

void set_program_name(const char* name) {
    g_program_name = name;
}

const char* program_name() {
    return g_program_name;
}

void log_line(const char* format, ...) {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char message[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // One fprintf per line keeps lines whole when several processes share the terminal.
    std::fprintf(stderr, "[%02d:%02d:%02d.%03ld] %s: %s\n", local.tm_hour, local.tm_min, local.tm_sec,
                 static_cast<long>(now.tv_usec / 1000), g_program_name, message);
}

}  // namespace sim_common
