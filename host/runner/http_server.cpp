// The runner's HTTP server for the host API.
#include "http_server.hpp"

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "net/api.hpp"
#include "zarn/logger.h"
#include "zarn/memory.h"
#include "zarn/utils.h"

namespace zarn::runner {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A connection that sends nothing for this long is dropped (also one that trickles a request in).
constexpr std::chrono::seconds kIdleTimeout{15};
// Request line and header fields together.
constexpr std::uint32_t kMaxHeaderBytes = 8 * 1024;
// How long a connection is read and dropped after its last reply.
constexpr std::chrono::seconds kLinger{2};
// Connections served at once; more are closed at once.
constexpr int kMaxConnections = 32;
// After a failed accept (out of descriptors, ...), the next try waits this long.
constexpr std::chrono::milliseconds kAcceptPause{200};

struct Shared {
    std::string token;                // empty: no token needed
    std::atomic<int> connections{0};  // open connections
};

// Compares without an early exit, so that the time taken tells nothing about the token.
bool same_secret(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));  // the query may carry values that do not belong in a log
}

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, std::shared_ptr<Shared> shared)
        : stream_(std::move(socket)), shared_(std::move(shared)) {
        error_code ec;
        auto peer = stream_.socket().remote_endpoint(ec);
        peer_ = ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
        shared_->connections.fetch_add(1);
    }
    ~Connection() { shared_->connections.fetch_sub(1); }

    void start() { read(); }

  private:
    void read() {
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(zarn::api::kMaxBodyBytes);
        stream_.expires_after(kIdleTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(error_code ec) {
        if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset || ec == asio::error::eof)
            return close();
        if (ec == beast::error::timeout || ec == http::error::partial_message) {
            zarn_log(LOG_NOTICE, "HTTP API: dropped a connection from %s: %s", peer_.c_str(),
                     ec == beast::error::timeout ? "idle too long" : "request cut short");
            return close();
        }
        if (ec == http::error::body_limit)
            return refuse(http::status::payload_too_large, "request body too large");
        if (ec == http::error::header_limit)
            return refuse(http::status::request_header_fields_too_large, "request header too large");
        if (ec) return refuse(http::status::bad_request, "malformed request (" + ec.message() + ")");
        handle(parser_->release());
    }

    void handle(http::request<http::string_body> req) {
        const std::string method(req.method_string());
        const std::string_view target(req.target().data(), req.target().size());
        zarn::api::Response r;
        const auto auth = req[http::field::authorization];
        if (!shared_->token.empty() &&
            !same_secret(std::string_view(auth.data(), auth.size()), "Bearer " + shared_->token)) {
            r = zarn::api::error_response(401, "a valid bearer token is required");
        } else {
            r = zarn::api::dispatch(method, target, req.body());
        }
        if (r.status >= 400) {
            const auto path = path_of(target);
            zarn_log(LOG_NOTICE, "HTTP API: %s %.*s from %s: %d", method.c_str(),
                     static_cast<int>(std::min<size_t>(path.size(), 200)), path.data(), peer_.c_str(),
                     r.status);
        }
        respond(static_cast<http::status>(r.status), std::move(r.body), req.version(), req.keep_alive());
    }

    void refuse(http::status status, const std::string& why) {
        zarn_log(LOG_NOTICE, "HTTP API: refused a request from %s: %s", peer_.c_str(), why.c_str());
        respond(status, zarn::api::error_response(static_cast<int>(status), why).body, 11, false);
    }

    void respond(http::status status, std::string body, unsigned version, bool keep_alive) {
        response_.emplace(status, version);
        response_->set(http::field::server, "zarn");
        response_->set(http::field::content_type, "application/json");
        response_->set(http::field::cache_control, "no-store");
        if (status == http::status::unauthorized) response_->set(http::field::www_authenticate, "Bearer");
        response_->keep_alive(keep_alive);
        response_->body() = std::move(body);
        response_->prepare_payload();
        stream_.expires_after(kIdleTimeout);
        http::async_write(stream_, *response_,
                          [self = shared_from_this(), keep_alive](error_code ec, std::size_t) {
                              if (ec) return self->close();
                              if (!keep_alive) return self->linger();
                              self->read();
                          });
    }

    // After the last reply: no more sending, and what the client still sends (the rest of a refused body) is
    // read and dropped for a moment, so that closing does not reset the connection before the reply is read.
    void linger() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLinger);
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(discard_),
                                [self = shared_from_this()](error_code ec, std::size_t) {
                                    if (ec) return self->close();
                                    self->drain();
                                });
    }

    void close() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<Shared> shared_;
    std::string peer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    std::array<char, 4096> discard_;
};

bool is_loopback(const asio::ip::address& a) {
    if (a.is_loopback()) return true;
    return a.is_v6() && a.to_v6().is_v4_mapped() &&
           asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
}

}  // namespace

bool parse_listen(const std::string& text, ListenAddress& out, std::string& error) {
    error = "http_listen must be PORT, :PORT or ADDRESS:PORT (ADDRESS an IP address, [IPv6] or localhost)";
    std::string host, port = text;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string::npos) return false;  // an IPv6 address goes in brackets
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return false;
    if (host.empty() || host == "localhost") host = "127.0.0.1";
    error_code bad;
    const auto address = asio::ip::make_address(host, bad);
    if (bad) return false;
    out.address = address.to_string();
    out.port = static_cast<unsigned short>(value);
    out.loopback = is_loopback(address);
    error.clear();
    return true;
}

bool resolve_api_token(const std::string& setting, const std::string& config_dir, std::string& token,
                       std::string& error) {
    token = setting;
    if (!setting.empty() && setting.front() == '@') {
        std::filesystem::path file = setting.substr(1);
        if (file.is_relative()) file = std::filesystem::path(config_dir) / file;
        std::ifstream in(file);
        if (!in || !std::getline(in, token)) {
            error = "api_token: cannot read '" + file.string() + "'";
            return false;
        }
        while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    }
    if (token.empty()) {
        error = "api_token is empty";
        return false;
    }
    for (char c : token) {
        if (c <= 0x20 || c >= 0x7f) {
            error = "api_token may hold only visible ASCII characters";
            return false;
        }
    }
    return true;
}

struct HttpServer::Impl {
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer pause{ioc};
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::thread thread;

    void accept() {
        acceptor.async_accept([this](error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (ec) {
                zarn_log(LOG_WARNING, "HTTP API: cannot accept a connection: %s", ec.message().c_str());
                pause.expires_after(kAcceptPause);
                pause.async_wait([this](error_code e) {
                    if (!e) accept();
                });
                return;
            }
            if (shared->connections.load() >= kMaxConnections) {
                zarn_log(LOG_WARNING, "HTTP API: %d connections open; closing a new one", kMaxConnections);
                error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<Connection>(std::move(socket), shared)->start();
            }
            accept();
        });
    }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
    stop();
}

bool HttpServer::start(const ListenAddress& where, const std::string& token, std::string& error) {
    impl_->shared->token = token;
    error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address(where.address, ec), where.port);
    auto& acceptor = impl_->acceptor;
    if (!ec) acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + where.address + ":" + std::to_string(where.port) + ": " + ec.message();
        acceptor.close(ec);
        return false;
    }
    const auto bound = acceptor.local_endpoint(ec);
    char* guid = zarn_get_guid();
    const bool v6 = bound.address().is_v6();
    zarn_log(LOG_NOTICE, "HTTP API listening on %s%s%s:%u (host GUID %s)%s", v6 ? "[" : "",
             bound.address().to_string().c_str(), v6 ? "]" : "", bound.port(), guid ? guid : "?",
             token.empty() ? "" : ", bearer token required");
    __zarn_free(guid, ZARN_POS);
    impl_->accept();
    impl_->thread = std::thread([this] {
        for (;;) {
            try {
                impl_->ioc.run();
                return;
            } catch (const std::exception& e) {
                zarn_log(LOG_ERROR, "HTTP API: %s", e.what());  // one connection's trouble; serve on
            }
        }
    });
    return true;
}

void HttpServer::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->ioc.stop();
    impl_->thread.join();
    error_code ignored;
    impl_->acceptor.close(ignored);
}

}  // namespace zarn::runner
