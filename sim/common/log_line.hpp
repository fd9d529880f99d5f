// The simulators' log: one line "[hh:mm:ss.mmm] <program>: <message>" to standard error.
#pragma once

namespace sim_common {

// The program named on every line; set once at start, before the first line.
void set_program_name(const char* name);
const char* program_name();

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sim_common
