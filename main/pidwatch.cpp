// Watchdog for the host: the host touches its pid file every few seconds; when the file is older than the
// limit, or missing, the host counts as hung and is killed, with one line in its log saying why.
#include "pidwatch.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "process_table.hpp"
#include "zarn/cxx/paths.hpp"

namespace zarn::pidwatch {
namespace {

constexpr std::string_view host_process_name = "zarn.exe";
// Seconds since the pid file's last touch after which the host counts as hung.
constexpr std::time_t age_limit_seconds = 30;
// The stale reason says 15 seconds although the limit is 30; log readers match on the text as it stands.
constexpr const char* reason_stale = "pid not updated > 15 seconds";
constexpr const char* reason_missing = "pid file not found";

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Best effort: a log that cannot be opened must not keep the host from being killed.
void append_log_line(const std::string& log_path, const char* reason) {
    File log(std::fopen(log_path.c_str(), "a"));
    if (!log) return;
    std::fprintf(log.get(), "Killed by watch dog (reason: %s)\n", reason);
}

constexpr const char* usage_text =
    "Usage: pidwatch\n"
    "Checks once whether the host is alive: when its pid file is older than 30 seconds, or missing, the\n"
    "host's processes are killed and the reason is written to its log. It takes no arguments.\n";

}  // namespace

int refuse_arguments() noexcept {
    std::fputs(usage_text, stderr);
    return usage_exit_code;
}

void KillProcessByName(std::string_view filename) {
    const process_id self = current_process_id();
    for (const ProcessInfo& process : list_processes()) {
        // A failure to kill one process must not spare the others.
        if (process.pid != self && process_matches(process, filename)) terminate_process(process.pid);
    }
}

int run_watchdog() noexcept {
    try {
        const std::string program_data = paths::program_data_dir();
        const std::time_t now = std::time(nullptr);
        const std::string pid_path = paths::pid_file_path(program_data);

        struct stat st {};
        if (::stat(pid_path.c_str(), &st) == 0) {
            // A modification time in the future (clock set back) counts as alive.
            if (now - st.st_mtime <= age_limit_seconds) return 0;
            // The file belongs to a hung host; a host that starts again writes a new one.
            std::remove(pid_path.c_str());
            append_log_line(paths::log_file_path(program_data), reason_stale);
        } else {
            append_log_line(paths::log_file_path(program_data), reason_missing);
        }
        KillProcessByName(host_process_name);
    } catch (...) {
        // Out of memory while building a path or listing processes: nothing sensible is left to do, and the
        // watchdog never reports errors.
    }
    return 0;
}

}  // namespace zarn::pidwatch
