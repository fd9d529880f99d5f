// The websocket client against a real Beast server, over ws and wss.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "subprocess.hpp"
#include "ws_server.hpp"
#include "zarn/cxx/handles.hpp"
#include "zarn/memory.h"
#include "zarn/utils.h"
#include "zarn/websocket.h"

namespace {

using zarn::test::Certificate;
using zarn::test::Peer;
using zarn::test::WsServer;

const Certificate& certificate() {
    static const Certificate c = zarn::test::make_self_signed();
    return c;
}

using Ws = zarn::cxx::Websocket;

// Reads one message; "" with a test failure when there is none.
std::string read_text(zarn_websocket* ws) {
    char* text = nullptr;
    if (zarn_websocket_read_string(ws, &text) != 0) {
        ADD_FAILURE() << "no message";
        return "";
    }
    std::string out = text;
    __zarn_free(text, ZARN_POS);
    return out;
}

int bytes_on_fd(int fd) {
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// Runs each test over ws and over wss (the client skips certificate checks, the server's is self-signed).
class Websocket : public ::testing::TestWithParam<bool> {
  protected:
    bool tls() const { return GetParam(); }
    const Certificate* cert() const { return tls() ? &certificate() : nullptr; }
    std::string url(const WsServer& server, const std::string& path = "/bridge?token=a%20b") const {
        return std::string(tls() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server.port()) + path;
    }
    Ws connect(const WsServer& server) {
        zarn_tls_config config{ZARN_TLS_NO_VERIFY, nullptr};
        int result = -1;
        Ws ws(zarn_websocket_client_create(url(server).c_str(), nullptr, &config, &result));
        EXPECT_TRUE(ws) << "result " << result << "; server: " << server.failure();
        EXPECT_EQ(result, 0);
        return ws;
    }
};

TEST_P(Websocket, TextBothWaysWithPingAnswered) {
    WsServer server(cert(), [](Peer& peer) {
        peer.ping();
        peer.send("hello");
        std::string got = peer.receive();  // the pong to the ping arrives first
        peer.send("echo:" + got + ":pongs=" + std::to_string(peer.pongs.load()));
        peer.receive();  // until the client goes
    });
    Ws ws = connect(server);
    ASSERT_TRUE(ws);
    ASSERT_GT(zarn_websocket_wait_for_input(ws.get(), 5000), 0);
    EXPECT_EQ(read_text(ws.get()), "hello");
    ASSERT_EQ(zarn_websocket_write_string(ws.get(), "{\"I\": 2}"), 0);
    ASSERT_GT(zarn_websocket_wait_for_input(ws.get(), 5000), 0);
    EXPECT_EQ(read_text(ws.get()), "echo:{\"I\": 2}:pongs=1");
    // Nothing more is sent: the wait ends empty-handed.
    EXPECT_EQ(zarn_websocket_wait_for_input(ws.get(), 50), 0);
}

TEST_P(Websocket, LargeMessagesBothWays) {
    std::string big(3 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
    WsServer server(cert(), [](Peer& peer) {
        std::string got = peer.receive();
        peer.send(got + "!");
        peer.receive();
    });
    Ws ws = connect(server);
    ASSERT_TRUE(ws);
    ASSERT_EQ(zarn_websocket_write_string(ws.get(), big.c_str()), 0);
    ASSERT_GT(zarn_websocket_wait_for_input(ws.get(), 10000), 0);
    std::string back = read_text(ws.get());
    EXPECT_EQ(back.size(), big.size() + 1);
    EXPECT_TRUE(back == big + "!");
}

// Messages that arrived together are all reported, although after the first read the descriptor has nothing
// left to read: the rest waits inside Beast (ws) or the TLS layer (wss).
TEST_P(Websocket, BufferedMessagesAreReportedWithoutNewBytes) {
    std::atomic<bool> sent{false}, finished{false};
    WsServer server(cert(), [&sent, &finished](Peer& peer) {
        peer.receive();  // the client is ready
        peer.send("one");
        peer.send("two");
        peer.send("three");
        sent = true;
        zarn::test::wait_until([&] { return finished.load(); }, std::chrono::seconds(10));
    });
    Ws ws = connect(server);
    ASSERT_TRUE(ws);
    // The server is left holding the connection open whatever happens below.
    std::shared_ptr<void> release(nullptr, [&finished](void*) { finished = true; });
    ASSERT_EQ(zarn_websocket_write_string(ws.get(), "go"), 0);
    ASSERT_TRUE(zarn::test::wait_until([&] { return sent.load(); }, std::chrono::seconds(10)));
    const int fd = zarn_websocket_fd(ws.get());
    ASSERT_GE(fd, 0);
    // Loopback delivers during the server's write: every byte is on the descriptor now.
    ASSERT_GT(bytes_on_fd(fd), 0);
    ASSERT_GT(zarn_websocket_wait_for_input(ws.get(), 5000), 0);
    EXPECT_EQ(read_text(ws.get()), "one");
    ASSERT_EQ(bytes_on_fd(fd), 0) << "the first read should have taken every byte";
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 0) << "the descriptor should not be readable";
    EXPECT_GT(zarn_websocket_wait_for_input(ws.get(), 0), 0);
    EXPECT_EQ(read_text(ws.get()), "two");
    EXPECT_GT(zarn_websocket_wait_for_input(ws.get(), 0), 0);
    EXPECT_EQ(read_text(ws.get()), "three");
    EXPECT_EQ(zarn_websocket_wait_for_input(ws.get(), 0), 0);
}

TEST_P(Websocket, ServerCloseEndsTheConnectionAfterItsMessages) {
    WsServer server(cert(), [](Peer& peer) {
        peer.send("last words");
        peer.close();
    });
    Ws ws = connect(server);
    ASSERT_TRUE(ws);
    ASSERT_GT(zarn_websocket_wait_for_input(ws.get(), 5000), 0);
    EXPECT_EQ(read_text(ws.get()), "last words");
    EXPECT_EQ(zarn_websocket_wait_for_input(ws.get(), 5000), -1);
    char* text = nullptr;
    EXPECT_EQ(zarn_websocket_read_string(ws.get(), &text), -1);
    EXPECT_EQ(zarn_websocket_write_string(ws.get(), "anyone?"), -1);
    EXPECT_TRUE(zarn::test::wait_until([&] { return server.script_done(); }, std::chrono::seconds(5)));
}

// The O_NONBLOCK the gateway puts on the descriptor changes nothing.
TEST_P(Websocket, NonBlockingDescriptor) {
    WsServer server(cert(), [](Peer& peer) {
        peer.send(peer.receive());
        peer.receive();
    });
    Ws ws = connect(server);
    ASSERT_TRUE(ws);
    ASSERT_EQ(__zarn_fd_set_flags(zarn_websocket_fd(ws.get()), O_NONBLOCK, 1, ZARN_POS), 0);
    ASSERT_EQ(zarn_websocket_write_string(ws.get(), "ping?"), 0);
    ASSERT_GT(zarn_websocket_wait_for_input(ws.get(), 5000), 0);
    EXPECT_EQ(read_text(ws.get()), "ping?");
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, Websocket, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

// A time-out in the host variable, for the tests that wait for one.
class ShortTimeout : public ::testing::Test {
  protected:
    void SetUp() override { zarn_host_set("websocket_timeout_ms", "300"); }
    void TearDown() override { zarn_host_set("websocket_timeout_ms", ""); }
};

TEST_F(ShortTimeout, ServerThatNeverAnswersTheUpgrade) {
    // A listening socket that nobody accepts: the kernel completes the connection, no one answers.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    for (const char* scheme : {"ws", "wss"}) {
        int result = 0;
        zarn_tls_config config{ZARN_TLS_NO_VERIFY, nullptr};
        Ws ws(zarn_websocket_client_create((std::string(scheme) + "://127.0.0.1:" + port + "/").c_str(),
                                           nullptr, &config, &result));
        EXPECT_FALSE(ws);
        EXPECT_EQ(result, ZARN_WS_ERR_TIMEOUT) << scheme;
    }
    close(fd);
}

TEST(WebsocketConnect, RefusedConnectionAndBadUrls) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);  // bound, never listened: nothing accepts there
    const std::string port = std::to_string(ntohs(addr.sin_port));
    struct Case {
        std::string url;
        int result;
    } cases[] = {
        {"ws://127.0.0.1:" + port + "/", ZARN_WS_ERR_CONNECT},
        {"http://127.0.0.1:" + port + "/", ZARN_WS_ERR_URL},
        {"ws://", ZARN_WS_ERR_URL},
        {"not a url", ZARN_WS_ERR_URL},
    };
    for (const auto& c : cases) {
        int result = 0;
        Ws ws(zarn_websocket_client_create(c.url.c_str(), nullptr, nullptr, &result));
        EXPECT_FALSE(ws) << c.url;
        EXPECT_EQ(result, c.result) << c.url;
    }
    int result = 0;
    EXPECT_EQ(zarn_websocket_client_create(nullptr, nullptr, nullptr, &result), nullptr);
    EXPECT_EQ(result, ZARN_WS_ERR_URL);
    EXPECT_EQ(zarn_websocket_wait_for_input(nullptr, 0), -1);
    EXPECT_EQ(zarn_websocket_fd(nullptr), -1);
}

// Certificate checks: the self-signed certificate is refused unless the caller trusts it (its CA file) or
// turns checks off; a trusted certificate made out for another name is refused too.
TEST(WebsocketTls, VerificationFollowsTheFlags) {
    static const Certificate elsewhere = zarn::test::make_self_signed("DNS:elsewhere.invalid");
    zarn::test::TempDir tmp;
    const std::string ca = tmp / "ca.pem", other_ca = tmp / "other.pem";
    zarn::test::write_file(ca, certificate().cert_pem);
    zarn::test::write_file(other_ca, elsewhere.cert_pem);
    struct Case {
        const char* name;
        const Certificate* served;
        unsigned flags;
        const char* ca_file;
        bool accepted;
    } cases[] = {
        {"system store", &certificate(), 0, nullptr, false},
        {"checks off", &certificate(), ZARN_TLS_NO_VERIFY, nullptr, true},
        {"trusted CA file", &certificate(), 0, ca.c_str(), true},
        {"trusted, made out for another name", &elsewhere, 0, other_ca.c_str(), false},
        {"other name, checks off", &elsewhere, ZARN_TLS_NO_VERIFY, nullptr, true},
    };
    for (const auto& c : cases) {
        WsServer server(c.served, [](Peer& peer) { peer.receive(); });
        zarn_tls_config config{c.flags, c.ca_file};
        int result = -1;
        const std::string url = "wss://localhost:" + std::to_string(server.port()) + "/";
        Ws ws(zarn_websocket_client_create(url.c_str(), nullptr, &config, &result));
        EXPECT_EQ(static_cast<bool>(ws), c.accepted) << c.name;
        EXPECT_EQ(result, c.accepted ? 0 : ZARN_WS_ERR_TLS) << c.name;
    }
}

}  // namespace
