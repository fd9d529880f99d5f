// isapi_sim: a simulated ISAPI device (camera, recorder or alarm sensor) for tests, benchmarks,
// the demo, and integrators without a device. See usage_text() for what it does.

#include "options.hpp"
#include "program.hpp"

int main(int argc, char** argv) {
    return sim_common::run_program("isapi_sim", isapi_sim::parse_command_line(argc, argv),
                                   isapi_sim::usage_text(), isapi_sim::serve);
}
