// The host API through `zarn run` (http_listen on port 0) and `zarn audit ack`: bearer token, acknowledgement
// to confirmation, refused requests, and the refusal to listen beyond loopback without a token.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "api_helpers.hpp"
#include "subprocess.hpp"
#include "zarn/audit.h"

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

// Sends raw request bytes to 127.0.0.1:port and reads the reply until the server closes.
HttpReply send_raw(unsigned short port, const std::string& request) {
    HttpReply reply;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return reply;
    }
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

    // Starts `zarn run` and reads the bound port and the host GUID from its log.
    std::unique_ptr<Process> start(const std::string& conf) {
        auto p = std::make_unique<Process>(std::vector<std::string>{ZARN_BIN, "run", "-c", conf}, tmp_.path(),
                                           env_);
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

}  // namespace
