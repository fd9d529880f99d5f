// Test support: child processes with captured output, and waiting for a condition.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files.hpp"

extern char** environ;

namespace zarn::test {

// Polls `ready` every 10 ms until it holds or the time runs out.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

struct ProcessOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's own environment
    bool stdin_pipe = false;                 // write_stdin/close_stdin; otherwise /dev/null
    bool own_group = false;                  // its own process group: signals reach its children too
};

// A child process (found on PATH unless the name has a slash) whose standard output and error go to files in
// `out_dir`; killed (SIGKILL) and reaped if still running at the end of the scope. posix_spawn keeps the
// child safe from this process's other threads (no allocation or locks between fork and exec).
class Process {
  public:
    Process(std::vector<std::string> argv, const std::string& out_dir, ProcessOptions options)
        : program_(argv.at(0)), own_group_(options.own_group) {
        static std::atomic<int> counter{0};
        const std::string base =
            out_dir + "/proc" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        out_path_ = base + ".out";
        err_path_ = base + ".err";
        spawn(argv, options);
    }
    Process(std::vector<std::string> argv, const std::string& out_dir,
            const std::map<std::string, std::string>& env = {})
        : Process(std::move(argv), out_dir, ProcessOptions{env}) {}
    // A vector of children, or a child returned by a starter: the moved-from object owns nothing.
    Process(Process&& other) noexcept
        : program_(std::move(other.program_)),
          pid_(std::exchange(other.pid_, -1)),
          own_group_(other.own_group_),
          exited_(std::exchange(other.exited_, true)),
          status_(other.status_),
          stdin_(std::exchange(other.stdin_, -1)),
          out_path_(std::move(other.out_path_)),
          err_path_(std::move(other.err_path_)) {}
    Process& operator=(Process&&) = delete;
    ~Process() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0 && !exited_) {
            signal(SIGCONT);
            signal(SIGKILL);
            wait();
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // What it runs (the first word of its command line), to name it in messages.
    const std::string& program() const { return program_; }
    // To the process, or to its whole group when it has one.
    void signal(int sig) const {
        if (pid_ > 0 && !exited_) ::kill(own_group_ ? -pid_ : pid_, sig);
    }
    // Waits for the exit; returns the exit code, 128 + signal when killed, or -1 on time-out.
    int wait(std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
        wait_until([&] { return !running(); }, limit);
        return exited_ ? status_ : -1;
    }
    // `sig`, then waits; SIGKILL when it does not end within `limit`. The exit code as wait() gives it.
    int stop(int sig = SIGTERM, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        if (exited_) return status_;
        signal(sig);
        if (wait(limit) >= 0) return status_;
        signal(SIGKILL);
        wait();
        return -1;
    }
    bool running() {
        if (exited_ || pid_ <= 0) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            exited_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return false;
        }
        return true;
    }
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }
    const std::string& out_path() const { return out_path_; }
    const std::string& err_path() const { return err_path_; }
    // Waits until the output (or error output) holds `text`.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit,
                         bool stderr_too = true) const {
        return wait_until(
            [&] {
                return out().find(text) != std::string::npos ||
                       (stderr_too && err().find(text) != std::string::npos);
            },
            limit);
    }
    // Only with ProcessOptions::stdin_pipe.
    bool write_stdin(const std::string& text) {
        size_t done = 0;
        while (stdin_ >= 0 && done < text.size()) {
            ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return done == text.size();
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

  private:
    void spawn(std::vector<std::string>& argv, const ProcessOptions& options) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const auto name = entry.substr(0, entry.find('='));
            // A sharded test's share is its own: a child that runs the test program again with a filter must
            // run the case it names, not that case's share of the shard.
            if (name.rfind("GTEST_SHARD", 0) == 0 || name == "GTEST_TOTAL_SHARDS") continue;
            if (!options.env.count(name)) env_text.push_back(entry);
        }
        for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);

        int pipe_fds[2] = {-1, -1};
        if (options.stdin_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.stdin_pipe)
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // A test runner may block or ignore signals; the child starts with the defaults.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (own_group_) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr, 0);
        }
        posix_spawnattr_setflags(&attr, flags);
        const int rc = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (options.stdin_pipe) {
            ::close(pipe_fds[0]);
            stdin_ = pipe_fds[1];
        }
        if (rc != 0) {
            pid_ = -1;
            exited_ = true;
            status_ = 127;
            write_file(err_path_, std::string("cannot start ") + argv[0] + ": " + std::strerror(rc) + "\n");
        }
    }

    std::string program_;
    pid_t pid_ = -1;
    bool own_group_ = false;
    bool exited_ = false;
    int status_ = -1;
    int stdin_ = -1;
    std::string out_path_, err_path_;
};

// A child's standard output read line by line as it is written: the output file is read on from where the
// last line ended.
class OutputLines {
  public:
    explicit OutputLines(Process& process) : process_(process) {}

    // The next line without its end; nothing when the child ended without another whole line, or at time-out.
    std::optional<std::string> next(std::chrono::milliseconds limit) {
        std::string text;
        std::size_t end = std::string::npos;
        wait_until(
            [&] {
                // Whether it ran before the read: output written before an exit is then in the file.
                const bool ended = !process_.running();
                text = process_.out();
                end = text.find('\n', offset_);
                return end != std::string::npos || ended;
            },
            limit);
        if (end == std::string::npos) return std::nullopt;
        std::string line = text.substr(offset_, end - offset_);
        offset_ = end + 1;
        return line;
    }
    // Output after the last line returned (the start of a line not ended yet).
    bool pending() const { return process_.out().size() > offset_; }

  private:
    Process& process_;
    std::size_t offset_ = 0;
};

// Runs a command to its end and returns (exit code, stdout, stderr).
struct RunResult {
    int code;
    std::string out;
    std::string err;
};
inline RunResult run(std::vector<std::string> argv, const std::string& out_dir,
                     const std::map<std::string, std::string>& env = {},
                     std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    Process p(std::move(argv), out_dir, env);
    const int code = p.wait(limit);
    return {code, p.out(), p.err()};
}

}  // namespace zarn::test
