#pragma once

#include "log_line.hpp"

namespace isapi_sim {

// Writes one line "[hh:mm:ss.mmm] isapi_sim: <message>" to standard error.
using sim_common::log_line;

}  // namespace isapi_sim
