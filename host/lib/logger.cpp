// Logging: one formatted line per call, to the log file, standard error and an optional capture sink.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "zarn/logger.h"

extern "C" {
ZARN_API unsigned int zarn_options = 0;
ZARN_API int option_debug = 0;
}

namespace {

// Standard error is the service manager's journal stream when JOURNAL_STREAM names its device and inode.
bool stderr_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long dev = 0, ino = 0;
    char tail = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
    struct stat st {};
    return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

struct LogState {
    std::mutex mutex;  // guards file, to_stderr, sink, sink_user
    FILE* file = nullptr;
    bool to_stderr = true;
    // Lines on standard error start with the syslog priority ("<3>") the journal reads them by.
    const bool stderr_journal = stderr_is_journal();
    zarn_log_sink_fn sink = nullptr;
    void* sink_user = nullptr;
};

// Never destroyed: exit handlers and other static destructors may still log. Lines are flushed as written.
LogState& log_state() {
    static LogState* state = new LogState();
    return *state;
}

struct DebugLevels {
    std::shared_mutex mutex;  // guards levels
    std::map<std::string, int, std::less<>> levels;
};

DebugLevels& debug_levels() {
    static DebugLevels* levels = new DebugLevels();
    return *levels;
}

const char* level_name(int level) {
    switch (level) {
        case ZARN_LOG_LEVEL_DEBUG:
            return "DEBUG";
        case ZARN_LOG_LEVEL_VERBOSE:
            return "VERBOSE";
        case ZARN_LOG_LEVEL_NOTICE:
            return "NOTICE";
        case ZARN_LOG_LEVEL_WARNING:
            return "WARNING";
        case ZARN_LOG_LEVEL_ERROR:
            return "ERROR";
        default:
            return "LOG";
    }
}

// The syslog priority of a level, as the journal reads it from a "<N>" line prefix.
int journal_priority(int level) {
    switch (level) {
        case ZARN_LOG_LEVEL_ERROR:
            return 3;
        case ZARN_LOG_LEVEL_WARNING:
            return 4;
        case ZARN_LOG_LEVEL_NOTICE:
            return 5;
        case ZARN_LOG_LEVEL_VERBOSE:
            return 6;
        case ZARN_LOG_LEVEL_DEBUG:
            return 7;
        default:
            return 6;
    }
}

const char* base_name(const char* path) {
    if (!path) return "?";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::string format_va(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string("(bad log format)");
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(n);
    return out;
}

void emit(int level, const char* file, int line, const char* function, const std::string& message) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);

    std::string text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();

    char head[320];
    std::snprintf(head, sizeof head, "[%s.%03ld] %s[%ld] %s:%d %s: ", stamp,
                  static_cast<long>(tv.tv_usec / 1000), level_name(level),
                  static_cast<long>(syscall(SYS_gettid)), base_name(file), line, function ? function : "?");
    std::string out = head + text;

    auto& st = log_state();
    std::lock_guard lock(st.mutex);
    if (st.file) {
        std::fprintf(st.file, "%s\n", out.c_str());
        std::fflush(st.file);
    }
    if (st.to_stderr) {
        if (st.stderr_journal)
            std::fprintf(stderr, "<%d>%s\n", journal_priority(level), out.c_str());
        else
            std::fprintf(stderr, "%s\n", out.c_str());
    }
    if (st.sink) st.sink(level, out.c_str(), st.sink_user);
}

}  // namespace

extern "C" {

ZARN_API void zarn_log_va(int level, const char* file, int line, const char* function, const char* fmt,
                          va_list ap) {
    emit(level, file, line, function, format_va(fmt ? fmt : "", ap));
}

ZARN_API void zarn_log(int level, const char* file, int line, const char* function, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    zarn_log_va(level, file, line, function, fmt, ap);
    va_end(ap);
}

ZARN_API void __zarn_verbose(const char* file, int line, const char* function, int, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    zarn_log_va(ZARN_LOG_LEVEL_VERBOSE, file, line, function, fmt, ap);
    va_end(ap);
}

ZARN_API int zarn_debug_get_by_module(const char* module) {
    if (!module || !*module) return 0;
    auto& dl = debug_levels();
    std::shared_lock lock(dl.mutex);
    if (dl.levels.empty()) return 0;
    // A source file may come with its directory: match the whole text, then the base name, then the base name
    // without its extension.
    std::string_view name(module);
    if (auto it = dl.levels.find(name); it != dl.levels.end()) return it->second;
    std::string_view base(base_name(module));
    if (auto it = dl.levels.find(base); it != dl.levels.end()) return it->second;
    if (auto dot = base.rfind('.'); dot != std::string_view::npos) {
        if (auto it = dl.levels.find(base.substr(0, dot)); it != dl.levels.end()) return it->second;
    }
    return 0;
}

ZARN_API void zarn_debug_set_by_module(const char* module, int level) {
    if (!module) return;
    auto& dl = debug_levels();
    std::unique_lock lock(dl.mutex);
    if (level <= 0)
        dl.levels.erase(std::string(module));
    else
        dl.levels[module] = level;
}

ZARN_API void zarn_cli(int fd, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = format_va(fmt ? fmt : "", ap);
    va_end(ap);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

ZARN_API void zarn_log_set_sink(zarn_log_sink_fn sink, void* user) {
    auto& st = log_state();
    std::lock_guard lock(st.mutex);
    st.sink = sink;
    st.sink_user = user;
}

ZARN_API int zarn_log_open_file(const char* path) {
    if (!path) return -1;
    std::error_code ec;
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    FILE* f = std::fopen(path, "a");
    if (!f) return -1;
    auto& st = log_state();
    std::lock_guard lock(st.mutex);
    if (st.file) std::fclose(st.file);
    st.file = f;
    return 0;
}

ZARN_API void zarn_log_set_stderr(int enabled) {
    auto& st = log_state();
    std::lock_guard lock(st.mutex);
    st.to_stderr = enabled != 0;
}

}  // extern "C"
