// The simulators' main(): the command line, then the server until a signal ends it.
#pragma once

#include <csignal>
#include <cstdio>
#include <exception>
#include <utility>

#include "command_line.hpp"
#include "log_line.hpp"

namespace sim_common {

// Exit codes: 0 after --help or a signal, 2 for a command line that cannot be used, 1 when the server
// cannot start (a file it cannot load, an address it cannot listen on). `serve` runs the simulator:
// it throws what keeps it from starting and returns the exit code. It lives beside the server, so that
// main() stays clear of the networking headers.
template <typename Options>
int run_program(const char* program, CommandLine<Options> command_line, const char* usage,
                int (*serve)(Options)) {
    set_program_name(program);
    std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-write is an error code, not a death
    if (command_line.help) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (!command_line.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", program, command_line.error.c_str());
        return 2;
    }
    try {
        return serve(std::move(command_line.options));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return 1;
    }
}

}  // namespace sim_common
