// The watchdog: kills the host when its pid file has gone stale or is missing.
#pragma once

#include <string_view>

namespace zarn::pidwatch {

// One check of the host's pid file, acting on the result. Always returns 0: whoever starts the watchdog has
// nothing to do with a failure.
int run_watchdog() noexcept;

// Exit code of a run refused for its arguments: the watchdog takes none, and a mistyped command line must
// never kill the host.
constexpr int usage_exit_code = 2;

// Prints the usage on standard error and returns usage_exit_code; checks nothing and kills nothing.
int refuse_arguments() noexcept;

// Terminates every running process whose executable is called filename (any letter case), except the
// calling process itself.
void KillProcessByName(std::string_view filename);

}  // namespace zarn::pidwatch
