// Helpers for the watchdog tests: stand-in programs started under chosen names, a way to tell afterwards
// whether such a program was killed, and the private PID namespace the kill tests run in.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace pidwatch_test {

namespace fs = std::filesystem;

// Eight random hex digits: names built from it belong to this test run alone.
inline std::string random_token() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string token;
    for (int i = 0; i < 8; ++i) token += "0123456789abcdef"[digit(device)];
    return token;
}

using zarn::test::Process;
using zarn::test::TempDir;

// "killed" when the child died of SIGKILL before this call; "alive" when it was still running (it is then
// stopped with SIGTERM, which a pending SIGKILL would have overtaken, so the answer is exact).
inline std::string fate(Process& child) {
    const int code = child.stop(SIGTERM);
    if (code == 128 + SIGKILL) return "killed";
    if (code == 128 + SIGTERM) return "alive";
    return "ended with exit code " + std::to_string(code);
}

// Copies a harmless long-running program (sleep) to dir/name, once, and starts it under that name.
// Its output files go to dir too. The child carries the program's name once this returns: posix_spawn returns
// only after the child has executed the program.
inline Process start_stand_in(const fs::path& dir, const std::string& name) {
    const fs::path program = dir / name;
    if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
    return Process({program.string(), "600"}, dir.string());
}

// Full path of a program found on PATH; empty when there is none.
inline fs::path find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// The words that run a program inside a private PID namespace with its own /proc, where it sees (and can
// kill) only the processes started inside; empty when this machine does not allow it (checked once).
inline std::vector<std::string> private_pid_namespace_prefix() {
    static const std::vector<std::string> prefix = [] {
        const fs::path unshare = find_program("unshare");
        if (unshare.empty()) return std::vector<std::string>{};
        std::vector<std::string> words{unshare.string(), "--pid", "--fork", "--mount-proc"};
        const fs::path probe_target = find_program("true");
        if (probe_target.empty()) return std::vector<std::string>{};
        std::vector<std::string> probe = words;
        probe.push_back(probe_target.string());
        const TempDir out;
        return zarn::test::run(probe, out.path()).code == 0 ? words : std::vector<std::string>{};
    }();
    return prefix;
}

// Executable name the system reports for a running process.
inline std::string exe_name_of(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

}  // namespace pidwatch_test
