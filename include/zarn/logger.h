/* Logging, debug levels, verbose output and CLI output. */
#ifndef ZARN_LOGGER_H
#define ZARN_LOGGER_H

#include <stdarg.h>

#include "common.h"

ZARN_BEGIN_DECLS

/* Log levels. */
#define ZARN_LOG_LEVEL_DEBUG 0
#define ZARN_LOG_LEVEL_VERBOSE 1
#define ZARN_LOG_LEVEL_NOTICE 2
#define ZARN_LOG_LEVEL_WARNING 3
#define ZARN_LOG_LEVEL_ERROR 4

#define LOG_DEBUG ZARN_LOG_LEVEL_DEBUG, ZARN_POS
#define LOG_NOTICE ZARN_LOG_LEVEL_NOTICE, ZARN_POS
#define LOG_WARNING ZARN_LOG_LEVEL_WARNING, ZARN_POS
#define LOG_ERROR ZARN_LOG_LEVEL_ERROR, ZARN_POS

/* Global option flags. Bit ZARN_OPT_FLAG_VERBOSE is the global verbose switch; bit
 * ZARN_OPT_FLAG_DEBUG_MODULE enables the per-module debug levels. */
#define ZARN_OPT_FLAG_VERBOSE 0x40000000u
#define ZARN_OPT_FLAG_DEBUG_MODULE 0x800000u
ZARN_API extern unsigned int zarn_options;
/* Global debug level: a debug line of level N is written when option_debug >= N. */
ZARN_API extern int option_debug;

/* Writes "[time] LEVEL[thread] file:line function: message" to the log file and standard error.
 * file, function, fmt: borrowed.
 *
 * Line ends: one call is one line, and the logger ends it. A text may end in "\n" (some of the system's
 * messages are written so) or not: trailing "\n" and "\r" are dropped before the line is written, so both
 * forms give the same line and never a blank one; a text written here needs none. This holds for zarn_debug
 * and zarn_verbose too, and for the capture sink. zarn_cli is the other way round: it prints its text as
 * given, so CLI texts carry their own line ends. */
ZARN_API void zarn_log(int level, const char* file, int line, const char* function, const char* fmt, ...)
    ZARN_PRINTF(5, 6);
ZARN_API void zarn_log_va(int level, const char* file, int line, const char* function, const char* fmt,
                          va_list ap);

/* Debug level set for a module name or a source file name (0 when none). module: borrowed. */
ZARN_API int zarn_debug_get_by_module(const char* module);
/* Sets the debug level of a module or source file name (the runner's `debug` setting, tests). */
ZARN_API void zarn_debug_set_by_module(const char* module, int level);

/* Verbose line, written whatever the level (the caller tests its own verbose flag). level is -1. */
ZARN_API void __zarn_verbose(const char* file, int line, const char* function, int level, const char* fmt,
                             ...) ZARN_PRINTF(5, 6);

/* Prints to a CLI output descriptor. */
ZARN_API void zarn_cli(int fd, const char* fmt, ...) ZARN_PRINTF(2, 3);

/* True when a debug line of `level` is to be written for the module or source file. */
static inline int zarn_debug_enabled(int level, const char* module, const char* file) {
    if (option_debug >= level) return 1;
    if (zarn_options & ZARN_OPT_FLAG_DEBUG_MODULE) {
        if (module && zarn_debug_get_by_module(module) >= level) return 1;
        if (file && zarn_debug_get_by_module(file) >= level) return 1;
    }
    return 0;
}

#ifndef ZARN_MODULE
#define ZARN_MODULE NULL
#endif

/* zarn_debug(level, fmt, ...): a DEBUG line gated by the global and the module's debug level. */
#define zarn_debug(level, ...)                                                         \
    do {                                                                               \
        if (zarn_debug_enabled((level), ZARN_MODULE, __FILE__))                        \
            zarn_log(ZARN_LOG_LEVEL_DEBUG, __FILE__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)

#define zarn_verbose(...) __zarn_verbose(__FILE__, __LINE__, __func__, -1, __VA_ARGS__)

/* Test support: a capture sink receives every formatted log line (without the line end) in addition to the
 * normal outputs. Pass NULL to remove it. The sink is called from any thread; user: kept. */
typedef void (*zarn_log_sink_fn)(int level, const char* line, void* user);
ZARN_API void zarn_log_set_sink(zarn_log_sink_fn sink, void* user);
/* Directs the log to a file (appended; created with its directories). path: borrowed. 0 or -1. */
ZARN_API int zarn_log_open_file(const char* path);
/* Turns the copy of log lines to standard error on or off (default on). */
ZARN_API void zarn_log_set_stderr(int enabled);

ZARN_END_DECLS

#endif
