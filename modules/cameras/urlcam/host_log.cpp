#include "host_log.hpp"

#include "zarn/logger.h"

namespace zarn::urlcam {

void write_lines(LogLines& log) {
    for (const LogLine& line : log.lines()) {
        const char* text = line.text.c_str();
        // Each line goes out with the place of the decision that wrote it, and a DEBUG line is gated by that
        // file's debug level as well as the module's.
        const SourcePlace& at = line.place;
        switch (line.kind) {
            case LineKind::debug:
                if (zarn_debug_enabled(line.debug_level, ZARN_MODULE, at.file))
                    zarn_log(ZARN_LOG_LEVEL_DEBUG, at.file, at.line, at.function, "%s", text);
                break;
            case LineKind::notice:
                zarn_log(ZARN_LOG_LEVEL_NOTICE, at.file, at.line, at.function, "%s", text);
                break;
            case LineKind::warning:
                zarn_log(ZARN_LOG_LEVEL_WARNING, at.file, at.line, at.function, "%s", text);
                break;
            case LineKind::error:
                zarn_log(ZARN_LOG_LEVEL_ERROR, at.file, at.line, at.function, "%s", text);
                break;
            case LineKind::verbose:
                __zarn_verbose(at.file, at.line, at.function, -1, "%s", text);
                break;
        }
    }
    log.clear();
}

}  // namespace zarn::urlcam
