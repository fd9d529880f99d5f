// The runner's HTTP API while hundreds of clients trickle request heads in (a byte a second, reconnecting
// whenever the server drops them): the latency of ordinary requests (a fresh connection each, GET of the
// audit entries) against the same requests to the idle server, measured in the same run. Also counts the
// requests served and the log lines the slow clients cost.
//
// Usage: bench_http_slow_clients [--slow N] [--seconds S] [--every-ms MS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "zarn_run.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    size_t slow = 300;
    int seconds = 12;  // longer than the head limit, so that the slow clients are dropped and come back
    int every_ms = 20;
};

int connect_local(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request on a fresh connection; its latency until the whole reply is read, or a negative value when no
// 200 came.
double request_ms(unsigned short port, const std::string& request) {
    const auto start = Clock::now();
    const int fd = connect_local(port);
    if (fd < 0) return -1;
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (reply.rfind("HTTP/1.1 200 ", 0) != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Slow clients on a thread of their own: each sends its head a byte a second and reconnects when dropped.
class SlowClients {
  public:
    SlowClients(unsigned short port, size_t count) : port_(port), fds_(count, -1) {
        thread_ = std::thread([this] { run(); });
    }
    ~SlowClients() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    size_t drops() const { return drops_; }
    size_t connected() const { return connected_; }

  private:
    void run() {
        const std::string head = "GET /api/auditlog-reader/entries HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " +
                                 std::string(400, 'a') + "\r\n\r\n";
        std::vector<size_t> sent(fds_.size(), 0);
        while (!stop_) {
            size_t up = 0;
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] < 0) {
                    fds_[i] = connect_local(port_);
                    sent[i] = 0;
                }
                if (fds_[i] < 0) continue;
                if (send(fds_[i], &head[sent[i] % head.size()], 1, MSG_NOSIGNAL) == 1) {
                    ++sent[i];
                    ++up;
                } else {
                    drop(i);
                }
            }
            connected_ = up;
            // A second between bytes, noticing drops meanwhile.
            const auto next = Clock::now() + 1s;
            while (!stop_ && Clock::now() < next) {
                std::vector<pollfd> polled;
                for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
                if (poll(polled.data(), polled.size(), 100) <= 0) continue;
                for (size_t i = 0; i < polled.size(); ++i) {
                    char byte;
                    if (polled[i].fd >= 0 && polled[i].revents && recv(fds_[i], &byte, 1, MSG_DONTWAIT) <= 0)
                        drop(i);
                }
            }
        }
    }
    void drop(size_t i) {
        close(fds_[i]);
        fds_[i] = -1;
        ++drops_;
    }

    unsigned short port_;
    std::vector<int> fds_;
    std::atomic<size_t> drops_{0}, connected_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Figures {
    size_t tried = 0, served = 0;
    double median = 0, p99 = 0, max = 0;
};

Figures measure(unsigned short port, const std::string& request, const Options& o) {
    std::vector<double> ms;
    Figures f;
    const auto end = Clock::now() + std::chrono::seconds(o.seconds);
    for (auto next = Clock::now(); Clock::now() < end; next += std::chrono::milliseconds(o.every_ms)) {
        std::this_thread::sleep_until(next);
        ++f.tried;
        if (const double t = request_ms(port, request); t >= 0) ms.push_back(t);
    }
    f.served = ms.size();
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        f.median = ms[ms.size() / 2];
        f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
        f.max = ms.back();
    }
    return f;
}

void print(const char* name, const Figures& f) {
    std::printf("%-28s %5zu/%-5zu served   median %7.3f ms   p99 %7.3f ms   max %8.3f ms\n", name, f.served,
                f.tried, f.median, f.p99, f.max);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--slow")) o.slow = std::strtoul(argv[i + 1], nullptr, 10);
        if (!std::strcmp(argv[i], "--seconds")) o.seconds = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--every-ms")) o.every_ms = std::atoi(argv[i + 1]);
    }
    const std::string token = "bench-token";
    zarn::test::ZarnRun runner({}, {{"http_listen", "0"}, {"api_token", token}});
    if (!runner.start("HTTP API listening on")) {
        std::fprintf(stderr, "the runner did not start:\n%s", runner.log().c_str());
        return 1;
    }
    std::smatch m;
    const std::string log = runner.log();
    if (!std::regex_search(log, m, std::regex(R"(HTTP API listening on [0-9.]+:(\d+))"))) return 1;
    const auto port = static_cast<unsigned short>(std::stoi(m[1]));
    const std::string request =
        "GET /api/auditlog-reader/entries HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Connection: close\r\nAuthorization: Bearer " +
        token + "\r\n\r\n";

    std::printf("requests every %d ms for %d s; %zu slow clients (a byte a second, reconnecting)\n",
                o.every_ms, o.seconds, o.slow);
    const Figures idle = measure(port, request, o);
    print("idle server", idle);
    const size_t lines_before = runner.log_count("HTTP API:");
    Figures loaded;
    size_t drops = 0, connected = 0;
    {
        SlowClients slow(port, o.slow);
        loaded = measure(port, request, o);
        drops = slow.drops();
        connected = slow.connected();
    }
    print("with slow clients", loaded);
    std::printf("slow clients connected at the end: %zu; drops by the server: %zu\n", connected, drops);
    std::printf("ratio to idle: median %.2f, p99 %.2f\n", idle.median > 0 ? loaded.median / idle.median : 0.0,
                idle.p99 > 0 ? loaded.p99 / idle.p99 : 0.0);
    std::printf("log lines about HTTP during the load: %zu\n", runner.log_count("HTTP API:") - lines_before);
    runner.stop();
    return loaded.served == loaded.tried ? 0 : 1;
}
