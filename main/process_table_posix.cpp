// Process table over Linux /proc.
#include "process_table.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

namespace zarn::pidwatch {
namespace {

constexpr std::string_view proc_root = "/proc";
// comm keeps at most this many characters of the program name (TASK_COMM_LEN less its terminator).
constexpr std::size_t comm_capacity = 15;
constexpr std::string_view windows_exe_suffix = ".exe";
// Appended by the kernel to the exe link when the program file was removed after the process started
// (e.g. the binary was replaced by an upgrade).
constexpr std::string_view deleted_marker = " (deleted)";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           equals_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

std::optional<process_id> parse_pid(std::string_view text) {
    process_id pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

std::optional<std::string> exe_name_from_link(const std::string& proc_dir) {
    const std::string link = proc_dir + "/exe";
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(link, ec);
    if (ec) return std::nullopt;  // kernel threads, zombies, or no right to look
    std::string name = target.filename().string();
    if (name.ends_with(deleted_marker)) {
        // Only strip the marker when the file really is gone; a program may be named that way.
        struct stat st {};
        if (::stat(link.c_str(), &st) == 0 && st.st_nlink == 0)
            name.resize(name.size() - deleted_marker.size());
    }
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> comm_name(const std::string& proc_dir) {
    std::ifstream in(proc_dir + "/comm");
    std::string name;
    if (!in || !std::getline(in, name) || name.empty()) return std::nullopt;
    return name;
}

std::optional<ProcessInfo> describe_process(process_id pid) {
    const std::string dir = std::string(proc_root) + "/" + std::to_string(pid);
    if (auto exe = exe_name_from_link(dir)) return ProcessInfo{pid, std::move(*exe), false};
    if (auto comm = comm_name(dir)) {
        const bool truncated = comm->size() >= comm_capacity;
        return ProcessInfo{pid, std::move(*comm), truncated};
    }
    return std::nullopt;  // the process has gone
}

// A truncated name matches every candidate that starts with it.
bool name_equals(const ProcessInfo& process, std::string_view candidate) {
    if (process.name_truncated && candidate.size() > process.exe_name.size())
        candidate = candidate.substr(0, process.exe_name.size());
    return equals_ignoring_case(process.exe_name, candidate);
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> processes;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(std::string(proc_root).c_str()));
    if (!dir) return processes;
    while (const dirent* entry = ::readdir(dir.get())) {
        const auto pid = parse_pid(entry->d_name);
        if (!pid) continue;
        if (auto info = describe_process(*pid)) processes.push_back(std::move(*info));
    }
    return processes;
}

bool process_matches(const ProcessInfo& process, std::string_view name) {
    if (name.empty() || process.exe_name.empty()) return false;
    if (name_equals(process, name)) return true;
    // Programs carry no ".exe" here, so "zarn.exe" also names the program "zarn".
    if (name.size() > windows_exe_suffix.size() && ends_with_ignoring_case(name, windows_exe_suffix))
        return name_equals(process, name.substr(0, name.size() - windows_exe_suffix.size()));
    return false;
}

bool terminate_process(process_id pid) {
    // kill() with 0 or a negative id signals whole process groups or every process: never let one through.
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

process_id current_process_id() {
    return static_cast<process_id>(::getpid());
}

}  // namespace zarn::pidwatch
