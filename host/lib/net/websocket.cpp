// Websocket client (ws and wss) on Boost.Beast. Every operation runs the connection's own io_context on the
// caller's thread: reads are asynchronous so that a message already decoded by Beast, or bytes already
// decrypted or buffered by the TLS layer, are seen without waiting on the descriptor.
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zarn/ao2.h"
#include "zarn/logger.h"
#include "zarn/memory.h"
#include "zarn/uri.h"
#include "zarn/utils.h"
#include "zarn/websocket.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Connecting (name lookup, TCP, TLS and the upgrade together) and each write give up after this long, unless
// the host variable "websocket_timeout_ms" says otherwise.
constexpr int kDefaultTimeoutMs = 10000;
// Pause allowed for the closing handshake when a connection is released.
constexpr std::chrono::milliseconds kCloseWait{1000};

int configured_timeout_ms() {
    const char* text = zarn_host_get("websocket_timeout_ms");
    if (!text || !*text) return kDefaultTimeoutMs;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    return *end == '\0' && value > 0 && value <= 600000 ? static_cast<int>(value) : kDefaultTimeoutMs;
}

// Where to connect, taken from the URL.
struct Target {
    bool tls = false;
    std::string host;    // for name lookup and certificate checks (IPv6 without brackets)
    std::string port;    // always set
    std::string header;  // Host header: host[:port] as written
    std::string path;    // request target: path and query
    std::string shown;   // the URL without its query, for log lines (the query may carry tokens)
};

std::optional<Target> parse_target(const char* url) {
    if (!url) return std::nullopt;
    zarn_uri* uri = zarn_uri_parse_http(url);
    if (!uri) return std::nullopt;
    std::unique_ptr<zarn_uri, void (*)(zarn_uri*)> guard(uri, [](zarn_uri* u) { ao2_ref(u, -1); });
    std::string scheme = zarn_uri_scheme(uri);
    if (scheme != "ws" && scheme != "wss") return std::nullopt;
    Target t;
    t.tls = scheme == "wss";
    std::string host = zarn_uri_host(uri);
    if (host.empty()) return std::nullopt;
    t.header = host;
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    t.host = host;
    const char* port = zarn_uri_port(uri);
    t.port = port ? port : (t.tls ? "443" : "80");
    if (port) t.header += std::string(":") + port;
    const char* path = zarn_uri_path(uri);
    t.path = path && *path ? path : "/";
    t.shown = scheme + "://" + t.header + t.path;
    if (const char* query = zarn_uri_query(uri)) t.path += std::string("?") + query;
    return t;
}

bool is_ip_address(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// One connection: its io_context, the stream, and the messages read but not yet taken.
class Connection {
  public:
    virtual ~Connection() = default;
    virtual int fd() = 0;
    virtual int wait_for_input(int timeout_ms) = 0;
    virtual int read(std::string& text) = 0;
    virtual int write(std::string_view text) = 0;
};

template <class Next>
class Client final : public Connection {
  public:
    static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

    explicit Client(std::unique_ptr<ssl::context> tls) : tls_(std::move(tls)) {
        if constexpr (kTls)
            ws_.emplace(ioc_, *tls_);
        else
            ws_.emplace(ioc_);
    }

    ~Client() override { shut(); }

    // Name lookup, TCP, TLS and the upgrade, within timeout_ms. reason gets a ZARN_WS_* code on failure.
    bool connect(const Target& t, const char* protocols, bool verify, int timeout_ms, int& reason,
                 std::string& error) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        tcp::resolver resolver(ioc_);
        Step resolved;
        tcp::resolver::results_type endpoints;
        resolver.async_resolve(t.host, t.port, [&](error_code ec, tcp::resolver::results_type r) {
            endpoints = std::move(r);
            resolved.finish(ec);
        });
        if (!await(resolved, deadline, [&] { resolver.cancel(); }))
            return fail(resolved, ZARN_WS_ERR_RESOLVE, "cannot resolve the host", reason, error);

        Step connected;
        asio::async_connect(socket(), endpoints,
                            [&](error_code ec, const tcp::endpoint&) { connected.finish(ec); });
        if (!await(connected, deadline, [&] { close_socket(); }))
            return fail(connected, ZARN_WS_ERR_CONNECT, "cannot connect", reason, error);

        if constexpr (kTls) {
            auto& stream = ws_->next_layer();
            if (!is_ip_address(t.host)) SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str());
            if (verify) {
                stream.set_verify_mode(ssl::verify_peer);
                stream.set_verify_callback(ssl::host_name_verification(t.host));
            } else {
                stream.set_verify_mode(ssl::verify_none);
            }
            Step secured;
            stream.async_handshake(ssl::stream_base::client, [&](error_code ec) { secured.finish(ec); });
            if (!await(secured, deadline, [&] { close_socket(); }))
                return fail(secured, ZARN_WS_ERR_TLS, "TLS handshake failed", reason, error);
        }

        std::string offered = protocols ? protocols : "";
        ws_->set_option(ws::stream_base::decorator([offered](ws::request_type& req) {
            req.set(beast::http::field::user_agent, std::string("zarn/") + zarn_get_version());
            if (!offered.empty()) req.set(beast::http::field::sec_websocket_protocol, offered);
        }));
        Step upgraded;
        ws_->async_handshake(t.header, t.path, [&](error_code ec) { upgraded.finish(ec); });
        if (!await(upgraded, deadline, [&] { close_socket(); }))
            return fail(upgraded, ZARN_WS_ERR_UPGRADE, "upgrade refused", reason, error);
        open_ = true;
        return true;
    }

    int fd() override { return static_cast<int>(socket().native_handle()); }

    int wait_for_input(int timeout_ms) override {
        if (!inbox_.empty()) return 1;
        if (failed_) return -1;
        if (!reading_) start_read();
        // What Beast or the TLS layer holds already completes without the descriptor: run what is ready
        // first, then wait.
        ioc_.restart();
        ioc_.poll();
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
        while (inbox_.empty() && !failed_ && Clock::now() < deadline) {
            ioc_.restart();
            if (ioc_.run_one_until(deadline) == 0) break;
        }
        if (!inbox_.empty()) return 1;
        return failed_ ? -1 : 0;
    }

    int read(std::string& text) override {
        // A read without a message waiting waits as long as a write may take.
        if (inbox_.empty() && wait_for_input(configured_timeout_ms()) <= 0) return -1;
        text = std::move(inbox_.front());
        inbox_.pop_front();
        return 0;
    }

    int write(std::string_view text) override {
        if (failed_ || !open_) return -1;
        Step written;
        ws_->text(true);
        ws_->async_write(asio::buffer(text.data(), text.size()),
                         [&](error_code ec, std::size_t) { written.finish(ec); });
        const auto deadline = Clock::now() + std::chrono::milliseconds(configured_timeout_ms());
        if (!await(written, deadline, [&] { close_socket(); })) {
            note_failure(written.timed_out ? "write timed out" : written.ec.message());
            return -1;
        }
        return 0;
    }

  private:
    // Completion of one asynchronous step.
    struct Step {
        bool done = false;
        bool timed_out = false;
        error_code ec;
        void finish(error_code e) {
            done = true;
            ec = e;
        }
    };

    tcp::socket& socket() { return beast::get_lowest_layer(*ws_); }

    void close_socket() {
        error_code ignored;
        socket().close(ignored);
    }

    // Runs the io_context until the step is done or the deadline passes; on time-out, `abort` cancels the
    // step and its handler runs before this returns (it refers to the caller's locals). True when the step
    // finished without error.
    template <class Abort>
    bool await(Step& step, Clock::time_point deadline, Abort abort) {
        while (!step.done) {
            ioc_.restart();
            if (ioc_.run_one_until(deadline) == 0 && !step.done) break;
        }
        if (!step.done) {
            step.timed_out = true;
            abort();
            settle();
        }
        return !step.timed_out && !step.ec;
    }

    // Lets every cancelled operation run its handler.
    void settle() {
        ioc_.restart();
        ioc_.run();
    }

    bool fail(const Step& step, int code, const char* what, int& reason, std::string& error) {
        reason = step.timed_out ? ZARN_WS_ERR_TIMEOUT : code;
        error = step.timed_out ? std::string("timed out") : std::string(what) + ": " + step.ec.message();
        failed_ = true;
        close_socket();
        settle();
        return false;
    }

    void start_read() {
        reading_ = true;
        ws_->async_read(buffer_, [this](error_code ec, std::size_t) {
            reading_ = false;
            if (ec) {
                note_failure(ec == ws::error::closed ? "closed by the peer" : ec.message());
                return;
            }
            inbox_.push_back(beast::buffers_to_string(buffer_.data()));
            buffer_.consume(buffer_.size());
        });
    }

    void note_failure(const std::string& why) {
        if (!failed_ && !closing_) zarn_log(LOG_NOTICE, "Websocket connection ended: %s", why.c_str());
        failed_ = true;
    }

    // Closing handshake when the connection is still good, then the socket goes.
    void shut() {
        closing_ = true;
        if (open_ && !failed_) {
            Step closed;
            ws_->async_close(ws::close_code::normal, [&](error_code ec) { closed.finish(ec); });
            await(closed, Clock::now() + kCloseWait, [&] { close_socket(); });
        }
        close_socket();
        settle();
    }

    asio::io_context ioc_;                // first: the stream's operations live in it
    std::unique_ptr<ssl::context> tls_;   // wss only; outlives the stream
    std::optional<ws::stream<Next>> ws_;  // constructed once the context exists
    beast::flat_buffer buffer_;           // the message being read
    std::deque<std::string> inbox_;       // messages read and not yet taken
    bool reading_ = false;                // a read is in flight
    bool failed_ = false;                 // the connection is gone (messages in the inbox still count)
    bool open_ = false;                   // the upgrade succeeded
    bool closing_ = false;                // released by its owner: the end is no news
};

std::unique_ptr<ssl::context> make_tls_context(const zarn_tls_config* tls, std::string& error) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    error_code ec;
    if (tls && tls->ca_file && *tls->ca_file)
        ctx->load_verify_file(tls->ca_file, ec);
    else
        ctx->set_default_verify_paths(ec);
    if (ec) {
        error = std::string("cannot load the certificate authorities: ") + ec.message();
        return nullptr;
    }
    return ctx;
}

}  // namespace

// The handle given to callers: a reference count around one connection; a lock makes each operation whole
// (the loop thread uses it, while another thread may drop the last reference after the loop has ended).
struct zarn_websocket {
    std::atomic<int> refs{1};
    std::mutex mutex;  // guards conn
    std::unique_ptr<Connection> conn;
};

extern "C" {

ZARN_API struct zarn_websocket* zarn_websocket_client_create(const char* url, const char* protocols,
                                                             struct zarn_tls_config* tls, int* result) {
    int reason = 0;
    std::string error;
    struct zarn_websocket* out = nullptr;
    std::optional<Target> target = parse_target(url);
    try {
        if (!target) {
            reason = ZARN_WS_ERR_URL;
            error = "not a ws:// or wss:// URL";
        } else {
            const bool verify = !(tls && (tls->flags & ZARN_TLS_NO_VERIFY));
            const int timeout_ms = configured_timeout_ms();
            std::unique_ptr<Connection> conn;
            bool ok = false;
            if (target->tls) {
                if (auto ctx = make_tls_context(tls, error)) {
                    auto client = std::make_unique<Client<ssl::stream<tcp::socket>>>(std::move(ctx));
                    ok = client->connect(*target, protocols, verify, timeout_ms, reason, error);
                    conn = std::move(client);
                } else {
                    reason = ZARN_WS_ERR_TLS;
                }
            } else {
                auto client = std::make_unique<Client<tcp::socket>>(nullptr);
                ok = client->connect(*target, protocols, verify, timeout_ms, reason, error);
                conn = std::move(client);
            }
            if (ok) {
                out = new zarn_websocket;
                out->conn = std::move(conn);
            }
        }
    } catch (const std::exception& e) {
        reason = ZARN_WS_ERR_CONNECT;
        error = e.what();
    }
    if (!out)
        zarn_log(LOG_WARNING, "Websocket to '%s' failed: %s", target ? target->shown.c_str() : "(bad URL)",
                 error.c_str());
    if (result) *result = out ? 0 : reason;
    return out;
}

ZARN_API void zarn_websocket_unref(struct zarn_websocket* ws) {
    if (ws && ws->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete ws;
}

ZARN_API int zarn_websocket_fd(struct zarn_websocket* ws) {
    if (!ws) return -1;
    std::lock_guard lock(ws->mutex);
    return ws->conn->fd();
}

ZARN_API int zarn_websocket_wait_for_input(struct zarn_websocket* ws, int timeout_ms) {
    if (!ws) return -1;
    try {
        std::lock_guard lock(ws->mutex);
        return ws->conn->wait_for_input(timeout_ms);
    } catch (const std::exception& e) {
        zarn_log(LOG_ERROR, "Websocket wait failed: %s", e.what());
        return -1;
    }
}

ZARN_API int zarn_websocket_read_string(struct zarn_websocket* ws, char** text) {
    if (!ws || !text) return -1;
    try {
        std::string message;
        {
            std::lock_guard lock(ws->mutex);
            if (ws->conn->read(message) != 0) return -1;
        }
        // A message may hold a NUL byte; the text ends there for a C caller, which is all it can see.
        char* copy = static_cast<char*>(__zarn_malloc(message.size() + 1, ZARN_POS));
        if (!copy) return -1;
        std::memcpy(copy, message.data(), message.size());
        copy[message.size()] = '\0';
        *text = copy;
        return 0;
    } catch (const std::exception& e) {
        zarn_log(LOG_ERROR, "Websocket read failed: %s", e.what());
        return -1;
    }
}

ZARN_API int zarn_websocket_write_string(struct zarn_websocket* ws, const char* text) {
    if (!ws || !text) return -1;
    try {
        std::lock_guard lock(ws->mutex);
        return ws->conn->write(text);
    } catch (const std::exception& e) {
        zarn_log(LOG_ERROR, "Websocket write failed: %s", e.what());
        return -1;
    }
}

}  // extern "C"
