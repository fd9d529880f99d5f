// The runner's HTTP server for the host API.
#include "http_server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "log_throttle.hpp"
#include "net/api.hpp"
#include "stream_slots.hpp"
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

// A client has this long from its first byte (from the connection, for its first request) to the end of its
// request head; one that trickles a head in (a byte a second) is dropped then, long before the idle limit.
constexpr std::chrono::seconds kHeadTimeout{5};
// A kept-alive connection may wait this long for its next request; a request body must arrive within it too.
constexpr std::chrono::seconds kIdleTimeout{15};
// Request line and header fields together.
constexpr std::uint32_t kMaxHeaderBytes = 8 * 1024;
// How long a connection is read and dropped after its last reply.
constexpr std::chrono::seconds kLinger{2};
// Request connections served at once; more are closed at once. A browser keeps up to six connections to a
// host, so a room of consoles and scripts needs a few dozen; the rest is room for clients that hold a
// connection without finishing a request (slow or hostile) while they wait out the head limit, so that a few
// hundred of them do not shut anyone out. Each costs a descriptor and a few kilobytes.
constexpr int kMaxConnections = 1024;
// Descriptors left to everything else in the runner (devices, recordings, the audit log, plug-ins' sockets):
// with a low descriptor limit the server takes fewer connections rather than starve the devices.
constexpr int kReservedDescriptors = 256;
// After a failed accept that could not be answered by closing, the next try waits this long.
constexpr std::chrono::milliseconds kAcceptPause{200};
// How often held-back log lines are looked at.
constexpr std::chrono::seconds kLogFlushEvery{5};

// The refusals a client can repeat at will; each is logged at most once a minute, with a count.
enum class Refusal { too_many_connections, no_descriptors, unauthorized, incomplete_request, count };

// The line for events a count covers, when the line is not about one of them.
constexpr std::array<const char*, static_cast<size_t>(Refusal::count)> kRefusalSummary = {
    "connections refused (too many open)",
    "connections refused (out of file descriptors)",
    "requests refused without a valid bearer token (401)",
    "connections dropped with an incomplete request (request head not complete in time, or cut short)",
};

// Held only by the server's thread.
struct Throttles {
    std::array<LogThrottle, static_cast<size_t>(Refusal::count)> by_kind;

    // Logs `line` (the event's own description), or counts it while its kind was logged within a minute.
    void log(Refusal kind, const std::string& line) {
        const auto covered = by_kind[static_cast<size_t>(kind)].event(LogThrottle::Clock::now());
        if (!covered) return;
        if (*covered == 1)
            zarn_log(LOG_NOTICE, "HTTP API: %s", line.c_str());
        else
            zarn_log(LOG_NOTICE, "HTTP API: %s (%llu times since the last line about it)", line.c_str(),
                     static_cast<unsigned long long>(*covered));
    }

    void flush() {
        const auto now = LogThrottle::Clock::now();
        for (size_t i = 0; i < by_kind.size(); ++i)
            if (const auto held = by_kind[i].flush(now))
                zarn_log(LOG_NOTICE, "HTTP API: %llu %s in the last minute",
                         static_cast<unsigned long long>(*held), kRefusalSummary[i]);
    }
};

struct Shared {
    std::string token;  // empty: no token needed
    int max_connections = kMaxConnections;
    std::atomic<int> connections{0};  // open request connections
    // Long-lived responses, counted apart from the connections above and limited per client address: a
    // connection that turns into a stream takes a ticket here and gives back its request slot.
    std::shared_ptr<StreamSlots> streams = std::make_shared<StreamSlots>();
    Throttles throttles;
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
        if (!ec) address_ = peer.address().to_string();
        peer_ = ec ? std::string("?") : address_ + ":" + std::to_string(peer.port());
        shared_->connections.fetch_add(1);
    }
    ~Connection() {
        if (!stream_ticket_) shared_->connections.fetch_sub(1);
    }

    void start() { read_head(); }

  private:
    enum class Phase { waiting, head, body };

    // A kept-alive connection: wait for the first byte of the next request (unless it is here already).
    void await_request() {
        if (buffer_.size() > 0) return read_head();
        phase_ = Phase::waiting;
        stream_.expires_after(kIdleTimeout);
        stream_.async_read_some(buffer_.prepare(kMaxHeaderBytes),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    if (ec) return self->close();  // idle too long, or gone: nothing to tell
                                    self->buffer_.commit(n);
                                    self->read_head();
                                });
    }

    void read_head() {
        phase_ = Phase::head;
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(zarn::api::kMaxBodyBytes);
        stream_.expires_after(kHeadTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](error_code ec, std::size_t) {
                                    if (ec) return self->on_read(ec);
                                    self->read_body();
                                });
    }

    void read_body() {
        phase_ = Phase::body;
        stream_.expires_after(kIdleTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(error_code ec) {
        if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset || ec == asio::error::eof)
            return close();
        if (ec == beast::error::timeout || ec == http::error::partial_message) {
            const char* why = ec == http::error::partial_message ? "request cut short"
                              : phase_ == Phase::head            ? "request head not complete in time"
                                                                 : "request body not complete in time";
            shared_->throttles.log(Refusal::incomplete_request,
                                   "dropped a connection from " + peer_ + ": " + why);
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
        const bool authorized =
            shared_->token.empty() ||
            same_secret(std::string_view(auth.data(), auth.size()), "Bearer " + shared_->token);
        if (!authorized) {
            r = zarn::api::error_response(401, "a valid bearer token is required");
        } else {
            r = zarn::api::dispatch(method, target, req.body());
        }
        if (r.status >= 400) {
            const auto path = path_of(target);
            char line[512];
            std::snprintf(line, sizeof line, "%s %.*s from %s: %d", method.c_str(),
                          static_cast<int>(std::min<size_t>(path.size(), 200)), path.data(), peer_.c_str(),
                          r.status);
            if (!authorized)
                shared_->throttles.log(Refusal::unauthorized, line);
            else
                zarn_log(LOG_NOTICE, "HTTP API: %s", line);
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
                              self->await_request();
                          });
    }

    // For a long-lived response (an event stream, a websocket): the connection leaves the count of request
    // connections for a stream slot of its client's address. False, with a 503 sent, when there is none.
    [[maybe_unused]] bool become_stream() {
        const StreamVerdict verdict = shared_->streams->open(address_, stream_ticket_);
        if (verdict == StreamVerdict::admit) {
            shared_->connections.fetch_sub(1);
            return true;
        }
        refuse(http::status::service_unavailable, verdict == StreamVerdict::server_full
                                                      ? "too many streams open"
                                                      : "too many streams open from this address");
        return false;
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
    std::string address_;  // the client's IP address
    std::string peer_;     // and port, for the log
    Phase phase_ = Phase::head;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    std::unique_ptr<StreamSlots::Ticket> stream_ticket_;
    std::array<char, 4096> discard_;
};

// Raises the soft limit on open descriptors to the hard one (a service's soft limit is often 1024, too few
// for several hundred connections beside the devices); the limit in force.
rlim_t raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    constexpr rlim_t kEnough = 65536;
    const rlim_t wanted = std::min(limit.rlim_max, kEnough);
    if (limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;
    }
    return limit.rlim_cur;
}

// A descriptor kept open for the moment the process runs out: closing it makes room to accept the waiting
// connection and close it at once, instead of leaving it in the backlog (where the acceptor would find it
// again and again).
class SpareDescriptor {
  public:
    SpareDescriptor() = default;
    ~SpareDescriptor() { release(); }
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    bool reopen() {
        if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return fd_ >= 0;
    }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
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
    asio::steady_timer log_flush{ioc};
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    SpareDescriptor spare;
    std::thread thread;

    void accept() {
        acceptor.async_accept([this](error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (ec) return accept_failed(ec);
            if (shared->connections.load() >= shared->max_connections) {
                error_code ignored;
                auto peer = socket.remote_endpoint(ignored);
                shared->throttles.log(Refusal::too_many_connections,
                                      "refused a connection from " + peer.address().to_string() + ": " +
                                          std::to_string(shared->max_connections) + " connections open");
                socket.close(ignored);
            } else {
                std::make_shared<Connection>(std::move(socket), shared)->start();
            }
            accept();
        });
    }

    // Out of descriptors: the spare one makes room to take the waiting connection and close it, so the
    // client learns at once and the acceptor is not woken for it again. Other failures wait a moment.
    void accept_failed(error_code ec) {
        if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && spare.held()) {
            spare.release();
            const int fd =
                ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) ::close(fd);
            const bool again = spare.reopen();
            shared->throttles.log(Refusal::no_descriptors,
                                  "refused a connection: out of file descriptors (" + ec.message() + ")");
            if (again) return accept();
        } else {
            zarn_log(LOG_WARNING, "HTTP API: cannot accept a connection: %s", ec.message().c_str());
        }
        pause.expires_after(kAcceptPause);
        pause.async_wait([this](error_code e) {
            if (!e) accept();
        });
    }

    void flush_logs() {
        log_flush.expires_after(kLogFlushEvery);
        log_flush.async_wait([this](error_code e) {
            if (e) return;
            shared->throttles.flush();
            flush_logs();
        });
    }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
    stop();
}

bool HttpServer::start(const ListenAddress& where, const std::string& token, std::string& error) {
    impl_->shared->token = token;
    const auto descriptors = static_cast<long long>(raise_descriptor_limit());
    impl_->shared->max_connections =
        static_cast<int>(std::clamp<long long>(descriptors - kReservedDescriptors, 16, kMaxConnections));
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
    impl_->spare.reopen();
    acceptor.native_non_blocking(true, ec);  // the accept after running out of descriptors must not wait
    impl_->accept();
    impl_->flush_logs();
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
