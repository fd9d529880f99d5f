// Catch-up time of the OnGuard gateway: 10,000 events logged while the gateway was away (100 pages of 100)
// are fetched from the OnGuard simulator on loopback and translated into the audit log. The figure is the
// time of the catch-up call itself (get_logged_events, every page fetched and every event pushed), target
// under 2 s; the store is flushed afterwards and timed apart.
//
// Usage: bench_lenel_catchup [--events N] [--simulator PATH]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "lenel_devices.hpp"
#include "lenel_events.hpp"
#include "lenel_logged.hpp"
#include "lenel_rest.hpp"
#include "lenel_session.hpp"
#include "lenel_transport.hpp"
#include "zarn/audit.h"
#include "zarn/utils.h"

// Passed to posix_spawn so the simulator inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Counts the entries handed to the audit log; main compares it with the number of logged events.
size_t g_pushed = 0;
int count_and_push(zarn_auditentry* entry) {
    ++g_pushed;
    return zarn_auditlog_push(entry);
}

// The simulator as a child process; its port from its first output line.
class Simulator {
  public:
    // Starts the simulator with its stdout going into a pipe and its stderr going to /dev/null,
    // asking for port 0, then reads the port from its first line.
    explicit Simulator(const std::string& path) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--port"), const_cast<char*>("0"),
                        nullptr};
        // A failed spawn leaves pid_ at -1 and port_ at 0, which main reports as "could not
        // start".
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the write end, so fgets sees EOF if the child exits without printing.
        close(out[1]);
        FILE* in = fdopen(out[0], "r");
        char line[256] = {};
        if (in && pid_ > 0 && std::fgets(line, sizeof line, in)) {
            // The port is the number after the last space: a line ending in " 43117\n" gives
            // 43117, because atoi stops at the newline; with no space the port stays 0.
            const char* digits = std::strrchr(line, ' ');
            port_ = digits ? std::atoi(digits + 1) : 0;
        }
        if (in) std::fclose(in);
    }
    // Terminates and reaps the child only if it was spawned.
    ~Simulator() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Logs `count` events from `first_ms` on, one a second, as if they happened while the gateway was away.
bool log_events(lenel::RestClient& rest, const std::string& base, size_t count, long long first_ms) {
    const size_t batch = 500;
    for (size_t n = 0; n < count; n += batch) {
        std::string body = "[";
        for (size_t i = n; i < n + batch && i < count; ++i) {
            body += (i == n ? "" : ",");
            body += R"({"live":false,"controller_id":7,"device_id":12,"subdevice_id":0,"event_type":4,)"
                    R"("event_subtype":13,"description":"Door Forced Open","must_acknowledge":true,)"
                    R"("cardholder_first_name":"Lisa","cardholder_last_name":"Marsh","badge_id":)" +
                    std::to_string(5000 + i % 977) + R"(,"timestamp":)" +
                    std::to_string(first_ms + static_cast<long long>(i) * 1000) + "}";
        }
        body += "]";
        auto reply =
            rest.perform(lenel::Method::post, base + "/sim/event", {"Content-Type: application/json"}, body);
        // A transport error or any status other than 200 prints the reason and stops the logging.
        if (!reply || reply.value->status != 200) {
            std::fprintf(stderr, "could not log events: %s\n",
                         reply ? reply.value->body.c_str() : reply.error.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    size_t events = 10000;
    std::string simulator = std::string(ZARN_BUILD_DIR) + "/bin/onguard_sim";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "--events") {
            events = std::strtoull(argv[++i], nullptr, 10);
        } else if (i + 1 < argc && arg == "--simulator") {
            simulator = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_lenel_catchup [--events N] [--simulator PATH]\n");
            return 2;
        }
    }
    Simulator sim(simulator);
    if (sim.port() <= 0) {
        std::fprintf(stderr, "could not start %s\n", simulator.c_str());
        return 1;
    }
    char dir_template[] = "/tmp/bench-lenel-catchup-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    const std::string dir = dir_template;
    zarn_set_realm(nullptr, "bench");
    if (zarn_auditlog_open((dir + "/audit.db").c_str()) != 0) return 1;

    lenel_gateway_state state;
    lenel::GatewaySettings& s = state.settings;
    s.objid = "00000b01";
    s.scheme = "http";
    s.host = "127.0.0.1";
    s.port = std::to_string(sim.port());
    s.proto_version = "1.0";
    s.directory = "id-1";
    s.user = "opuser";
    state.password = "plumstone482";
    state.audit_push = count_and_push;
    // Maps event 004/013 to ALERT and device 007/012/000 to two cameras, matching the controller
    // 7, device 12, subdevice 0, type 4, subtype 13 of every logged event.
    if (lenel::fill_events(state, R"({"004/013":{"type":"ALERT"}})") != 0 ||
        lenel::fill_devices(state, R"({"007/012/000":["cam-a","cam-b"]})") != 0)
        return 1;
    state.rest = std::make_shared<lenel::RestClient>();
    lenel::RestClient& rest = *state.rest;
    const std::string base = "http://127.0.0.1:" + s.port;
    const long long first_s = 1'700'000'000;
    // The events are logged before the log-in, as if they had happened while the gateway was away.
    if (!log_events(rest, base, events, first_s * 1000)) return 1;
    std::string error;
    if (lenel::authentication(state, rest, error) != 0) {
        std::fprintf(stderr, "log-in failed: %s\n", error.c_str());
        return 1;
    }
    // The window of a gateway that was away for the whole time the events were logged.
    state.window.saved_time = state.window.last_event_time = first_s;
    // The window ends at the last event's second: 10,000 events give 1,700,009,999.
    state.window.catchup_end = first_s + static_cast<int64_t>(events) - 1;

    // If the headers cannot be built, the fetcher gets an empty header list.
    const auto headers = lenel::request_headers(lenel::HeaderSet::session_json, lenel::session_token(state));
    const auto fetch = rest.fetcher(headers.value_or(std::vector<std::string>{}));
    // Only get_logged_events is timed; the flush below adds to the stored figure, which runs from
    // the same start.
    const auto start = Clock::now();
    const int result = lenel::get_logged_events(state, fetch);
    const double catchup_s = std::chrono::duration<double>(Clock::now() - start).count();
    zarn_auditlog_flush();
    const double stored_s = std::chrono::duration<double>(Clock::now() - start).count();
    zarn_auditlog_close();
    std::error_code ec;
    // The directory is removed before the result is checked, so a failed run cleans up too.
    std::filesystem::remove_all(dir, ec);
    // A run fails unless it returns 0, pushes exactly one entry per event and marks the catch-up
    // as fetched.
    if (result != 0 || g_pushed != events || !state.window.catchup_fetched) {
        std::fprintf(stderr, "catch-up failed: result %d, %zu of %zu events pushed\n", result, g_pushed,
                     events);
        return 1;
    }
    std::printf(
        "catch-up: %zu logged events in %zu pages from onguard_sim on loopback\n", events,
        (events + lenel::kPageSize - 1) / lenel::kPageSize + (events % lenel::kPageSize == 0 ? 1 : 0));
    std::printf("get_logged_events: %.3f s (target < 2 s), %.0f events/s\n", catchup_s,
                static_cast<double>(events) / catchup_s);
    std::printf("until stored:      %.3f s\n", stored_s);
    return 0;
}
