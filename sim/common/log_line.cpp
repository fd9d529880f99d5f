#include "log_line.hpp"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace sim_common {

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
                 static_cast<long>(now.tv_usec / 1000), SIM_PROGRAM_NAME, message);
}

}  // namespace sim_common
