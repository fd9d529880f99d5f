// The runner as a service: the notification protocol on a datagram socket the test owns (as the service
// manager would hold it), log levels on a journal stream, and an installed tree (programs, plug-ins, units).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "files.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "zarn_run.hpp"

namespace zarn::test {
namespace {

using namespace std::chrono_literals;

// The service manager's end of NOTIFY_SOCKET: collects every datagram the runner sends.
class NotifySocket {
  public:
    explicit NotifySocket(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("cannot bind " + path_);
        }
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return path_; }

    // Waits until some message so far holds the line `line` ("READY=1").
    bool wait_for(const std::string& line, std::chrono::milliseconds limit = 20s) {
        return wait_until(
            [&] {
                drain();
                for (const auto& message : messages_)
                    if (("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos) return true;
                return false;
            },
            limit);
    }
    // Messages that are exactly `message` so far.
    size_t count(const std::string& message) {
        drain();
        return static_cast<size_t>(std::count(messages_.begin(), messages_.end(), message));
    }

  private:
    void drain() {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            messages_.emplace_back(buffer, n);
    }
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> messages_;
};

TEST(RunnerService, NotifiesReadinessFeedsTheWatchdogAndSaysStopping) {
    ZarnRun runner;
    NotifySocket notify(runner.dir() + "/notify.sock");
    runner.set_env("NOTIFY_SOCKET", notify.path());
    runner.set_env("WATCHDOG_USEC", "200000");  // fed every 100 ms
    ASSERT_TRUE(runner.start());
    ASSERT_TRUE(notify.wait_for("READY=1")) << runner.log();
    // Ready only once the devices are started: the runner has said so in its log by then.
    EXPECT_NE(runner.log().find("No devices configured"), std::string::npos);
    ASSERT_TRUE(notify.wait_for("WATCHDOG=1")) << runner.log();
    const size_t before = notify.count("WATCHDOG=1");
    EXPECT_TRUE(wait_until([&] { return notify.count("WATCHDOG=1") >= before + 3; }, 5s))
        << "the watchdog is fed once, then no more";
    runner.process()->signal(SIGTERM);
    EXPECT_TRUE(notify.wait_for("STOPPING=1")) << runner.log();
    EXPECT_EQ(runner.stop(), 0);
}

TEST(RunnerService, WithoutNotifySocketNothingIsSent) {
    // A watchdog asked for without a socket to feed it: the runner runs and stops as always.
    ZarnRun runner({}, {}, {{"WATCHDOG_USEC", "200000"}});
    ASSERT_TRUE(runner.start("running with 0 device(s)"));
    EXPECT_EQ(runner.stop(), 0);
    EXPECT_EQ(runner.log().find("Cannot notify"), std::string::npos);
}

std::string stream_id(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "0:0";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Under the service manager, standard error is the journal's stream and each line carries its priority.
TEST(RunnerService, LogLinesCarryTheirPriorityOnlyOnTheJournalStream) {
    struct Case {
        const char* name;
        const char* journal_stream;  // "stderr": the file standard error goes to; "other": another file
        bool prefixed;
    };
    for (const Case& c : {Case{"journal stream", "stderr", true}, Case{"another stream", "other", false},
                          Case{"no journal", nullptr, false}}) {
        SCOPED_TRACE(c.name);
        ZarnRun runner;
        const std::string err = runner.dir() + "/stderr.txt";
        const std::string other = runner.dir() + "/other.txt";
        write_file(err, "");
        write_file(other, "");
        std::map<std::string, std::string> env = runner.env();
        if (c.journal_stream)
            env["JOURNAL_STREAM"] = stream_id(c.journal_stream == std::string("stderr") ? err : other);
        Process run({"/bin/sh", "-c", "exec \"$0\" run -c \"$1\" 2>>\"$2\"", build_path("bin/zarn"),
                     runner.config_path(), err},
                    runner.dir(), env);
        ASSERT_TRUE(wait_until(
            [&] { return read_file(err).find("running with 0 device(s)") != std::string::npos; }, 20s))
            << read_file(err);
        EXPECT_EQ(run.stop(), 0);
        const std::string log = read_file(err);
        // The NOTICE "running" and the WARNING "No devices configured", each in its own format after the
        // prefix.
        EXPECT_EQ(log.find("<5>[") != std::string::npos, c.prefixed) << log;
        EXPECT_EQ(log.find("<4>[") != std::string::npos, c.prefixed) << log;
        EXPECT_NE(log.find("] NOTICE["), std::string::npos) << log;
        EXPECT_NE(log.find("] WARNING["), std::string::npos) << log;
        // The log file keeps the plain format.
        EXPECT_EQ(read_file(runner.log_file()).find("<5>"), std::string::npos);
    }
}

}  // namespace
}  // namespace zarn::test
