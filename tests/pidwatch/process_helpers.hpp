// Helpers for the watchdog tests: private temporary folders, stand-in programs started under chosen names,
// and a way to tell afterwards whether such a program was killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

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

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "zw-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A started program; killed and reaped on destruction if the test did not settle its fate.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }

    pid_t pid() const { return pid_; }

    // "killed" when it died of SIGKILL before this call; "alive" when it was still running (it is then
    // stopped with SIGTERM, which a pending SIGKILL would have overtaken, so the answer is exact).
    std::string fate() {
        ::kill(pid_, SIGTERM);
        const int status = reap();
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return "killed";
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) return "alive";
        return "ended with status " + std::to_string(status);
    }

    // Waits for a child that ends by itself and returns its wait status.
    int wait() { return reap(); }

  private:
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

    pid_t pid_;
};

struct SpawnOptions {
    std::vector<std::string> environment;  // NAME=value entries; the test's own environment when empty
    int output_fd = -1;                    // receives the child's stdout and stderr; /dev/null when -1
};

// posix_spawn returns only after the child has executed the program, so the child already carries the
// program's name when this returns.
inline Child spawn(const fs::path& program, const std::vector<std::string>& args,
                   const SpawnOptions& options = {}) {
    std::vector<std::string> argv_text{program.filename().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text = options.environment;
    std::vector<char*> envp;
    if (env_text.empty()) {
        for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
    } else {
        for (auto& entry : env_text) envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.output_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.output_fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, options.output_fd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program.string());
    return Child(pid);
}

// The test's own environment with one variable set to value.
inline std::vector<std::string> environment_with(const std::string& name, const std::string& value) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        if (!text.starts_with(name + "=")) env.push_back(std::move(text));
    }
    env.push_back(name + "=" + value);
    return env;
}

// Copies a harmless long-running program (sleep) to dir/name, once, and starts it under that name.
inline Child start_stand_in(const fs::path& dir, const std::string& name) {
    const fs::path program = dir / name;
    if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
    return spawn(program, {"600"});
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
        std::vector<std::string> args(words.begin() + 1, words.end());
        args.push_back(probe_target.string());
        const int status = spawn(unshare, args).wait();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? words : std::vector<std::string>{};
    }();
    return prefix;
}

// Executable name the system reports for a running process.
inline std::string exe_name_of(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

}  // namespace pidwatch_test
