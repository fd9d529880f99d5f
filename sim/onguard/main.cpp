// onguard_sim: a simulated OnGuard server (OpenAccess REST and the SignalR event bridge) for the
// gateway's tests, the demo, and integrators without a server. See usage_text() for what it does.

#include <csignal>
#include <cstdio>
#include <exception>

#include "options.hpp"
#include "server.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-write is an error code, not a death
    onguard_sim::CommandLine command_line = onguard_sim::parse_command_line(argc, argv);
    if (command_line.help) {
        std::fputs(onguard_sim::usage_text(), stdout);
        return 0;
    }
    if (!command_line.error.empty()) {
        std::fprintf(stderr, "onguard_sim: %s\n", command_line.error.c_str());
        return 2;
    }
    try {
        onguard_sim::Server server(std::move(command_line.options));
        return server.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "onguard_sim: %s\n", e.what());
        return 1;
    }
}
