// onguard_sim: a simulated OnGuard server (OpenAccess REST and the SignalR event bridge) for the
// gateway's tests, the demo, and integrators without a server. See usage_text() for what it does.

#include "options.hpp"
#include "program.hpp"

int main(int argc, char** argv) {
    return sim_common::run_program("onguard_sim", onguard_sim::parse_command_line(argc, argv),
                                   onguard_sim::usage_text(), onguard_sim::serve);
}
