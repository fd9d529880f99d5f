#pragma once

namespace onguard_sim {

// Writes one line "[hh:mm:ss.mmm] onguard_sim: <message>" to standard error.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace onguard_sim
