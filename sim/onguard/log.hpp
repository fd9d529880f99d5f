#pragma once

#include "log_line.hpp"

namespace onguard_sim {

// Writes one line "[hh:mm:ss.mmm] onguard_sim: <message>" to standard error.
using sim_common::log_line;

}  // namespace onguard_sim
