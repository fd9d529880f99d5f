// The host API through `zarn run` (http_listen on port 0) and `zarn audit ack`: bearer token, acknowledgement
// to confirmation, refused requests, the refusal to listen beyond loopback without a token, and clients that
// trickle their requests in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "api_helpers.hpp"
#include "subprocess.hpp"
#include "zarn/audit.h"
#include "zarn_run.hpp"

using namespace std::chrono_literals;

namespace {

using zarn::test::classifier;
using zarn::test::contexts_of;
using zarn::test::entry_of;
using zarn::test::Process;
using zarn::test::TempDir;

struct HttpReply {
    int status = 0;  // 0: no reply
    std::string body;
};

// A connected TCP socket to 127.0.0.1:port, or -1.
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

// Clients that trickle a request head in, a byte a second, on a thread of their own; each notes when the
// server drops it.
class Tricklers {
  public:
    Tricklers(unsigned short port, size_t count) {
        for (size_t i = 0; i < count; ++i) fds_.push_back(connect_local(port));
        open_ = count;
        thread_ = std::thread([this] { run(); });
    }
    ~Tricklers() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    size_t open() const { return open_; }
    int rounds() const { return rounds_; }
    // Whether every client connected (a refused connect leaves -1).
    bool all_connected() const {
        return std::none_of(fds_.begin(), fds_.end(), [](int fd) { return fd < 0; });
    }

  private:
    // A head that takes minutes at this pace.
    static constexpr std::string_view kHead =
        "GET /api/auditlog-reader/entries HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";

    void run() {
        std::vector<pollfd> polled(fds_.size());
        for (size_t sent = 0; !stop_ && open_ > 0 && sent < kHead.size(); ++sent) {
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] >= 0 && send(fds_[i], &kHead[sent], 1, MSG_NOSIGNAL) != 1) drop(i);
                polled[i] = {fds_[i], POLLIN, 0};
            }
            ++rounds_;
            // The client's own pace: a second between bytes, watching for the server closing meanwhile.
            const auto next = std::chrono::steady_clock::now() + 1s;
            while (!stop_ && open_ > 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    next - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                if (poll(polled.data(), polled.size(), static_cast<int>(std::min<long>(left.count(), 100))) <=
                    0)
                    continue;
                for (size_t i = 0; i < polled.size(); ++i) {
                    if (polled[i].fd < 0 || polled[i].revents == 0) continue;
                    char byte;
                    if (recv(fds_[i], &byte, 1, MSG_DONTWAIT) <= 0) drop(i);  // closed: no reply came
                    polled[i].fd = fds_[i];
                }
            }
        }
    }

    void drop(size_t i) {
        close(fds_[i]);
        fds_[i] = -1;
        --open_;
    }

    std::vector<int> fds_;
    std::atomic<size_t> open_{0};
    std::atomic<int> rounds_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends raw request bytes to 127.0.0.1:port and reads the reply until the server closes.
HttpReply send_raw(unsigned short port, const std::string& request) {
    HttpReply reply;
    const int fd = connect_local(port);
    if (fd < 0) return reply;
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (size_t sent = 0; sent < request.size();) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may refuse before it has read everything
        sent += static_cast<size_t>(n);
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"(^HTTP/1\.1 (\d{3}) )"))) reply.status = std::stoi(m[1]);
    if (auto end = text.find("\r\n\r\n"); end != std::string::npos) reply.body = text.substr(end + 4);
    return reply;
}

class HttpApi : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(tmp_ / "modules");
        env_ = {{"ALLUSERSPROFILE", tmp_ / "programdata"}};
        zarn::test::write_file(tmp_ / "token.txt", token_ + "\n");
    }
    void TearDown() override { zarn_auditlog_close(); }

    std::string config(const std::string& general) {
        std::string path = tmp_ / "zarn.conf";
        zarn::test::write_file(path, "[general]\nmodules_dir = modules\ndata_dir = data\n" + general);
        return path;
    }

    // Starts `zarn run` (after `prefix`, a command that runs it) and reads the bound port and the host GUID
    // from its log.
    std::unique_ptr<Process> start(const std::string& conf, std::vector<std::string> prefix = {}) {
        prefix.insert(prefix.end(), {ZARN_BIN, "run", "-c", conf});
        auto p = std::make_unique<Process>(prefix, tmp_.path(), env_);
        EXPECT_TRUE(p->wait_for_output("HTTP API listening on", 20s)) << p->err();
        std::smatch m;
        std::string err = p->err();
        if (std::regex_search(
                err, m, std::regex(R"(HTTP API listening on ([0-9.]+):(\d+) \(host GUID ([0-9a-f-]+)\))"))) {
            port_ = static_cast<unsigned short>(std::stoi(m[2]));
            guid_ = m[3];
        }
        EXPECT_NE(port_, 0) << err;
        return p;
    }

    HttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& token = "") {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
        if (!body.empty() || method == "POST")
            text +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return send_raw(port_, text + "\r\n" + body);
    }
    std::string not_confirmed() const {
        return "/api/auditlog-reader/acknowledge/not-confirmed/entries?plinthId=" + guid_;
    }
    zarn::test::RunResult zarn(std::vector<std::string> args) {
        args.insert(args.begin(), ZARN_BIN);
        return zarn::test::run(args, tmp_.path(), env_);
    }

    TempDir tmp_;
    std::map<std::string, std::string> env_;
    const std::string token_ = "t0k3n-for-tests";
    unsigned short port_ = 0;
    std::string guid_;
};

TEST_F(HttpApi, AcknowledgementToConfirmationThroughTheRunner) {
    const std::string conf = config("http_listen = 0\napi_token = @token.txt\n");
    auto runner = start(conf);
    ASSERT_NE(port_, 0);

    // The gateway's alarms go into the runner's audit log (this process writes the same database).
    ASSERT_EQ(zarn_auditlog_open((tmp_ / "data/audit.db").c_str()), 0);
    zarn::test::push_alarm("lenel1", "ctx-http", {"cam1"});
    zarn::test::push_alarm("lenel1", "ctx-cli", {});
    zarn_auditlog_flush();

    // Every request carries the token.
    EXPECT_EQ(request("GET", not_confirmed()).status, 401);
    EXPECT_EQ(request("GET", not_confirmed(), "", "wrong").status, 401);
    EXPECT_EQ(request("POST", "/api/auditlog-reader/acknowledge", R"({"context":"ctx-http"})").status, 401);
    EXPECT_TRUE(
        contexts_of(zarn::test::expect_json(request("GET", not_confirmed(), "", token_).body).get()).empty());

    // An acknowledgement with a note over HTTP, one without from the command line.
    HttpReply acked = request("POST", "/api/auditlog-reader/acknowledge",
                              R"({"context":"ctx-http","note":"checked"})", token_);
    EXPECT_EQ(acked.status, 200) << acked.body;
    auto cli = zarn({"audit", "-c", conf, "ack", "ctx-cli"});
    EXPECT_EQ(cli.code, 0) << cli.err;
    EXPECT_NE(cli.out.find("\"note_ack\""), std::string::npos) << cli.out;
    auto unknown = zarn({"audit", "-c", conf, "ack", "no-such-context", "a note"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_NE(unknown.err.find("404"), std::string::npos) << unknown.err;

    HttpReply listed = request("GET", not_confirmed(), "", token_);
    ASSERT_EQ(listed.status, 200);
    auto list = zarn::test::expect_json(listed.body);
    EXPECT_EQ(contexts_of(list.get()), (std::vector<std::string>{"ctx-http", "ctx-cli"}));
    EXPECT_STREQ(
        json_string_value(json_object_get(
            json_object_get(classifier(entry_of(list.get(), "ctx-http"), "note_ack"), "attrs"), "text")),
        "checked");
    EXPECT_EQ(classifier(entry_of(list.get(), "ctx-cli"), "note_ack"), nullptr);
    EXPECT_STREQ(
        json_string_value(json_array_get(json_object_get(entry_of(list.get(), "ctx-http"), "witness"), 0)),
        "lenel1");

    // The gateway's confirmation takes the first off the list.
    zarn::test::push_confirmation("lenel1", "ctx-http", {"cam1"});
    zarn_auditlog_flush();
    auto after = zarn::test::expect_json(request("GET", not_confirmed(), "", token_).body);
    EXPECT_EQ(contexts_of(after.get()), (std::vector<std::string>{"ctx-cli"}));
    auto all =
        zarn::test::expect_json(request("GET", "/api/auditlog-reader/entries?since=0", "", token_).body);
    EXPECT_EQ(contexts_of(all.get()).size(), 2u);

    // Refused requests get their status and a log line; the runner serves on.
    struct Case {
        const char* name;
        std::string raw;
        int status;
    } cases[] = {
        {"not HTTP", "GARBAGE\r\n\r\n", 400},
        {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
        {"body too large",
         "POST /api/auditlog-reader/acknowledge HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
             "\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x'),
         413},
        {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20000, 'f') + "\r\n\r\n",
         431},
        {"unknown path",
         "GET /api/auditlog-reader/nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: "
         "Bearer " +
             token_ + "\r\n\r\n",
         404},
        {"unknown service",
         "GET /elsewhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " + token_ +
             "\r\n\r\n",
         404},
        {"bad JSON",
         "POST /api/auditlog-reader/acknowledge HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: "
         "Bearer " +
             token_ + "\r\nContent-Length: 5\r\n\r\n{bad}",
         400},
    };
    for (const auto& c : cases) EXPECT_EQ(send_raw(port_, c.raw).status, c.status) << c.name;
    EXPECT_TRUE(runner->running());
    EXPECT_EQ(request("GET", not_confirmed(), "", token_).status, 200);
    EXPECT_TRUE(runner->wait_for_output("HTTP API: refused a request from 127.0.0.1", 5s));
    EXPECT_TRUE(runner->wait_for_output("request body too large", 5s));
    EXPECT_TRUE(runner->wait_for_output("GET /api/auditlog-reader/nowhere from 127.0.0.1", 5s));
    EXPECT_EQ(runner->err().find(token_), std::string::npos) << "the token never goes to the log";

    runner->signal(SIGTERM);
    EXPECT_EQ(runner->wait(), 0) << runner->err();
}

TEST_F(HttpApi, ListeningSettingsAreCheckedAtStart) {
    struct Case {
        const char* name;
        std::string general;
        std::string message;
    } cases[] = {
        {"beyond loopback without a token", "http_listen = 0.0.0.0:0\n",
         "http_listen = 0.0.0.0:0 is beyond loopback: set api_token first"},
        {"not an address", "http_listen = somewhere:80\n", "zarn.conf:4: http_listen must be"},
        {"port out of range", "http_listen = 70000\n", "zarn.conf:4: http_listen must be"},
        {"token file missing", "http_listen = 0\napi_token = @missing.txt\n", "api_token: cannot read"},
        {"token with a blank", "http_listen = 0\napi_token = \"a b\"\n", "api_token may hold only"},
    };
    for (const auto& c : cases) {
        auto r = zarn({"run", "-c", config(c.general)});
        EXPECT_EQ(r.code, 2) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_FALSE(std::filesystem::exists(tmp_ / "data")) << c.name << ": nothing is created";
    }
    // With a token the runner listens on every address; loopback reaches it.
    auto runner = start(config("http_listen = 0.0.0.0:0\napi_token = " + token_ + "\n"));
    EXPECT_TRUE(runner->wait_for_output("HTTP API listening on 0.0.0.0:", 5s));
    EXPECT_EQ(request("GET", "/api/auditlog-reader/entries", "", token_).status, 200);
    EXPECT_EQ(request("GET", "/api/auditlog-reader/entries").status, 401);
    runner->signal(SIGTERM);
    EXPECT_EQ(runner->wait(), 0);
}

// With few file descriptors the server takes fewer connections; the ones beyond are closed at once, and the
// log says so once, not once per connection.
TEST_F(HttpApi, ConnectionsBeyondTheLimitAreClosedAndLoggedOnce) {
    auto runner = start(config("http_listen = :0\n"), {"prlimit", "--nofile=300:300"});
    ASSERT_NE(port_, 0);
    constexpr int kClients = 80;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) fds.push_back(connect_local(port_));
    // The server closes the ones it refuses; the others wait for their request head.
    const auto refused = [&fds] {
        int n = 0;
        for (int fd : fds) {
            char byte;
            pollfd p{fd, POLLIN, 0};
            n += fd < 0 || (poll(&p, 1, 0) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0);
        }
        return n;
    };
    ASSERT_TRUE(runner->wait_for_output("connections open", 10s)) << runner->err();
    std::smatch m;
    const std::string err = runner->err();
    ASSERT_TRUE(std::regex_search(
        err, m, std::regex(R"(refused a connection from 127\.0\.0\.1: (\d+) connections open)")));
    const int limit = std::stoi(m[1]);
    EXPECT_LT(limit, kClients);
    EXPECT_TRUE(zarn::test::wait_until([&] { return refused() == kClients - limit; }, 10s)) << refused();
    EXPECT_EQ(send_raw(port_, "GET /api/auditlog-reader/entries HTTP/1.1\r\nHost: x\r\n\r\n").status, 0)
        << "no room while every connection is held";
    // Once the head limit has dropped the idle ones, requests are served again.
    EXPECT_TRUE(zarn::test::wait_until([&] { return refused() == kClients; }, 12s)) << refused();
    EXPECT_EQ(request("GET", "/api/auditlog-reader/entries").status, 200);
    for (int fd : fds)
        if (fd >= 0) close(fd);
    runner->signal(SIGTERM);
    EXPECT_EQ(runner->wait(), 0);
    const std::string log = runner->err();
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("connections open", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

// Without a token on loopback, requests need none; without http_listen nothing listens.
TEST_F(HttpApi, LoopbackWithoutToken) {
    auto runner = start(config("http_listen = :0\n"));
    EXPECT_TRUE(runner->wait_for_output("HTTP API listening on 127.0.0.1:", 5s));
    HttpReply r = request("GET", "/api/auditlog-reader/entries");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"entries":{"entries":[]}})");
    runner->signal(SIGTERM);
    EXPECT_EQ(runner->wait(), 0);
    Process quiet({ZARN_BIN, "run", "-c", config("")}, tmp_.path(), env_);
    ASSERT_TRUE(quiet.wait_for_output("running with", 20s));
    EXPECT_EQ(quiet.err().find("HTTP API"), std::string::npos);
    quiet.signal(SIGTERM);
    EXPECT_EQ(quiet.wait(), 0);
}

// Hundreds of clients that trickle their request heads in a byte a second take no one else's turn: every
// request of another client meanwhile is served, the tricklers are dropped once their head is overdue (well
// before the keep-alive limit), and the log says so in a line or two, not a line each.
TEST(HttpApiLoad, TricklingClientsLeaveTheApiAnswering) {
    const std::string token = "t0k3n-for-tests";
    zarn::test::ZarnRun runner({}, {{"http_listen", "0"}, {"api_token", token}});
    ASSERT_TRUE(runner.start("HTTP API listening on"));
    std::smatch m;
    const std::string log = runner.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(HTTP API listening on [0-9.]+:(\d+))"))) << log;
    const auto port = static_cast<unsigned short>(std::stoi(m[1]));
    const std::string get =
        "GET /api/auditlog-reader/entries HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Authorization: Bearer " +
        token + "\r\n\r\n";

    constexpr size_t kTricklers = 300;
    Tricklers slow(port, kTricklers);
    EXPECT_TRUE(slow.all_connected());
    for (int round : {2, 3}) {
        ASSERT_TRUE(zarn::test::wait_until([&] { return slow.rounds() >= round; }, 10s));
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(send_raw(port, get).status, 200) << "round " << round << ", request " << i;
        EXPECT_EQ(slow.open(), kTricklers) << "the requests were served while every trickler was connected";
    }
    // Dropped at the head limit (seconds), long before the keep-alive limit or the end of their heads.
    EXPECT_TRUE(zarn::test::wait_until([&] { return slow.open() == 0; }, 12s))
        << slow.open() << " still open";
    EXPECT_EQ(send_raw(port, get).status, 200);

    const auto lines = runner.log_count("HTTP API:");
    EXPECT_LE(lines, 2u) << runner.log();
    EXPECT_TRUE(runner.wait_for_log("request head not complete in time"));
    EXPECT_EQ(runner.stop(), 0);
}

}  // namespace
