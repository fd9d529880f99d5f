#include "host_log.hpp"

#include "zarn/logger.h"

namespace zarn::urlcam {

void write_lines(LogLines& log) {
    for (const LogLine& line : log.lines()) {
        const char* text = line.text.c_str();
        switch (line.kind) {
            case LineKind::debug:
                if (zarn_debug_enabled(line.debug_level, "mod_urlcam", __FILE__))
                    zarn_log(ZARN_LOG_LEVEL_DEBUG, __FILE__, __LINE__, "mod_urlcam", "%s", text);
                break;
            case LineKind::notice:
                zarn_log(ZARN_LOG_LEVEL_NOTICE, __FILE__, __LINE__, "mod_urlcam", "%s", text);
                break;
            case LineKind::warning:
                zarn_log(ZARN_LOG_LEVEL_WARNING, __FILE__, __LINE__, "mod_urlcam", "%s", text);
                break;
            case LineKind::error:
                zarn_log(ZARN_LOG_LEVEL_ERROR, __FILE__, __LINE__, "mod_urlcam", "%s", text);
                break;
            case LineKind::verbose:
                __zarn_verbose(__FILE__, __LINE__, "mod_urlcam", -1, "%s", text);
                break;
        }
    }
    log.clear();
}

}  // namespace zarn::urlcam
