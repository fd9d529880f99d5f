// The simulators' log: one line "[hh:mm:ss.mmm] <program>: <message>" to standard error. Each simulator
// compiles log_line.cpp with SIM_PROGRAM_NAME set to its program's name.
#pragma once

namespace sim_common {

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sim_common
