// Test support: child processes with captured output, temporary folders, files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zarn::test {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A temporary folder removed with its contents at the end of the scope.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/zarn-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Polls `ready` every 20 ms until it holds or the time runs out.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

// A child process whose standard output and error go to files; killed (SIGKILL) if still running at the end
// of the scope.
class Process {
  public:
    Process(std::vector<std::string> argv, const std::string& out_dir,
            const std::map<std::string, std::string>& env = {}) {
        static int counter = 0;
        std::string base = out_dir + "/proc" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        out_path_ = base + ".out";
        err_path_ = base + ".err";
        pid_ = fork();
        if (pid_ == 0) {
            int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Process() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGCONT);
            kill(pid_, SIGKILL);
            wait();
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const { kill(pid_, sig); }
    // Waits for the exit; returns the exit code, 128 + signal when killed, or -1 on time-out.
    int wait(std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
        if (exited_) return status_;
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool running() {
        if (exited_) return false;
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return false;
        }
        return true;
    }
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }
    // Waits until the output (or error output) holds `text`.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit, bool stderr_too = true) {
        return wait_until(
            [&] {
                return out().find(text) != std::string::npos ||
                       (stderr_too && err().find(text) != std::string::npos);
            },
            limit);
    }

  private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string out_path_, err_path_;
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
    int code = p.wait(limit);
    return {code, p.out(), p.err()};
}

}  // namespace zarn::test
