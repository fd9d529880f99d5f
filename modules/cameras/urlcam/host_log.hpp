// Writing the lines the camera's decisions return through the host logger.
#pragma once

#include "log_lines.hpp"

namespace zarn::urlcam {

// Writes every line (DEBUG lines only when the module's debug level allows them) and empties `log`.
void write_lines(LogLines& log);

}  // namespace zarn::urlcam
