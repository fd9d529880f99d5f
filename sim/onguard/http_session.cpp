#include "http_session.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl.hpp>

#include "bridge_connection.hpp"
#include "eventbridge.hpp"
#include "log.hpp"
#include "openaccess.hpp"
#include "simulated_server.hpp"
#include "timestamps.hpp"

namespace onguard_sim {

namespace http = boost::beast::http;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr std::size_t kBodyLimit = 1024 * 1024;

bool is_json(const std::optional<std::string>& content_type) {
    return content_type && content_type->rfind("application/json", 0) == 0;
}

}  // namespace

template <class Stream>
HttpSession<Stream>::HttpSession(Stream stream, SimulatedServer& server, std::string peer)
    : stream_(std::move(stream)), server_(server), peer_(std::move(peer)), timer_(stream_.get_executor()) {}

template <class Stream>
void HttpSession<Stream>::start() {
    read_request();
}

template <class Stream>
void HttpSession<Stream>::read_request() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    parser_->header_limit(16 * 1024);
    boost::beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                         self->on_read(ec);
                     });
}

template <class Stream>
void HttpSession<Stream>::on_read(const boost::system::error_code& ec) {
    if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
        ec == boost::beast::error::timeout || ec == boost::asio::error::operation_aborted ||
        ec == boost::asio::error::connection_reset || ec == boost::asio::ssl::error::stream_truncated) {
        close();
        return;
    }
    if (ec) {
        request_line_ = "(unreadable request: " + ec.message() + ")";
        Reply answer{400, "bad request: " + ec.message() + "\n", std::string("text/plain")};
        write(11, false, std::move(answer));
        return;
    }
    Request request = parser_->release();
    request_line_ = std::string(request.method_string()) + " " + std::string(request.target());
    handle(std::move(request));
}

template <class Stream>
void HttpSession<Stream>::handle(Request request) {
    std::string_view raw_target(request.target().data(), request.target().size());
    if (raw_target.empty() || raw_target.front() != '/') {
        reply(request,
              error_reply(400, "openaccess.general.badrequest", "The request target is not a path."));
        return;
    }
    const Target target = split_target(raw_target);
    if (target.path.rfind("/sim/", 0) == 0) {
        if (target.path == "/sim/wait") {
            if (request.method() != http::verb::get) {
                reply(request, error_reply(405, "sim.method", "use GET"));
                return;
            }
            auto condition = sim_common::parse_wait(target.query, kWaitCounts);
            if (const auto* why = std::get_if<std::string>(&condition)) {
                reply(request, control_error(400, *why));
                return;
            }
            wait(std::get<sim_common::WaitCondition>(std::move(condition)), request.version(),
                 request.keep_alive());
            return;
        }
        reply(request, answer_control(server_, request, target));
        return;
    }

    bool method_allowed = false;
    const RequestKind kind = classify(target, request.method(), method_allowed);
    ++server_.counters().requests[kind_name(kind)];
    record(request, kind);
    const Faults& faults = server_.faults();
    const auto delay = faults.delay_ms > 0 && aimed_at(faults.delay_on, kind)
                           ? std::chrono::milliseconds(faults.delay_ms)
                           : std::chrono::milliseconds(0);
    Reply answer;
    if (kind == RequestKind::other) {
        answer = error_reply(404, "openaccess.general.notfound", "No such resource.");
    } else if (!method_allowed) {
        answer = error_reply(405, "openaccess.general.methodnotallowed", "The method is not allowed here.");
    } else if (faults.status != 0 && aimed_at(faults.status_on, kind)) {
        answer = error_reply(static_cast<unsigned>(faults.status), "sim.fault", "A fault of the simulator.");
    } else if (kind == RequestKind::connect) {
        ConnectCheck check = check_connect(server_, request, target);
        if (!check.refusal) {
            if (delay.count() == 0) {
                upgrade(std::move(request), std::move(check.token), check.joined_outbound);
                return;
            }
            timer_.expires_after(delay);
            timer_.async_wait([self = this->shared_from_this(), request = std::move(request),
                               check = std::move(check)](const boost::system::error_code& ec) mutable {
                if (!ec) self->upgrade(std::move(request), std::move(check.token), check.joined_outbound);
            });
            return;
        }
        answer = std::move(*check.refusal);
    } else if (kind == RequestKind::negotiate || kind == RequestKind::start || kind == RequestKind::abort ||
               kind == RequestKind::ping) {
        answer = answer_eventbridge(server_, kind, request, target);
    } else {
        answer = answer_openaccess(server_, kind, request, target);
    }
    if (is_json(answer.content_type))
        answer.content_type = faulty_content_type(faults, kind, *answer.content_type);
    reply(request, std::move(answer), delay);
}

template <class Stream>
void HttpSession<Stream>::record(const Request& request, RequestKind kind) {
    JsonPtr entry = json_own(json_object());
    json_object_set_new(entry.get(), "kind", json_string(kind_name(kind)));
    json_object_set_new(entry.get(), "method", json_string(std::string(request.method_string()).c_str()));
    json_object_set_new(entry.get(), "target", json_string(std::string(request.target()).c_str()));
    json_t* headers = json_array();
    for (const auto& field : request) {
        const std::string line = std::string(field.name_string()) + ": " + std::string(field.value());
        json_array_append_new(headers, json_string(line.c_str()));
    }
    json_object_set_new(entry.get(), "headers", headers);
    server_.record_request(std::move(entry));
}

template <class Stream>
void HttpSession<Stream>::upgrade(Request request, std::string token, bool joined_outbound) {
    log_line("%s: %s -> 101 (websocket)", peer_.c_str(), request_line_.c_str());
    timer_.cancel();
    auto bridge = std::make_shared<BridgeConnection<Stream>>(std::move(stream_), server_, std::move(token),
                                                             joined_outbound, peer_);
    bridge->accept(std::move(request));
}

template <class Stream>
void HttpSession<Stream>::wait(sim_common::WaitCondition condition, unsigned version, bool keep_alive) {
    const auto deadline = std::chrono::steady_clock::now() + condition.timeout;
    sim_common::poll_wait(
        timer_, deadline,
        [self = this->shared_from_this(), condition = std::move(condition)] {
            return wait_satisfied(self->server_, condition);
        },
        [self = this->shared_from_this(), version, keep_alive](bool met) {
            Reply status = control_status(self->server_);
            status.status = met ? 200 : 408;
            self->write(version, keep_alive, std::move(status));
        });
}

template <class Stream>
void HttpSession<Stream>::reply(const Request& request, Reply answer, std::chrono::milliseconds delay) {
    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();
    if (delay.count() == 0) {
        write(version, keep_alive, std::move(answer));
        return;
    }
    timer_.expires_after(delay);
    timer_.async_wait([self = this->shared_from_this(), version, keep_alive,
                       answer = std::move(answer)](const boost::system::error_code& ec) mutable {
        if (!ec) self->write(version, keep_alive, std::move(answer));
    });
}

template <class Stream>
void HttpSession<Stream>::write(unsigned version, bool keep_alive, Reply answer) {
    log_line("%s: %s -> %u", peer_.c_str(), request_line_.c_str(), answer.status);
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.status), version);
    response->set(http::field::server, "Microsoft-IIS/10.0");
    response->set(http::field::date, http_date(now_ms() / 1000));
    if (answer.content_type) response->set(http::field::content_type, *answer.content_type);
    response->body() = std::move(answer.body);
    response->keep_alive(keep_alive);
    response->prepare_payload();
    boost::beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    http::async_write(
        stream_, *response,
        [self = this->shared_from_this(), response](const boost::system::error_code& ec, std::size_t) {
            if (ec || !response->keep_alive()) {
                self->close();
                return;
            }
            self->read_request();
        });
}

template <class Stream>
void HttpSession<Stream>::close() {
    timer_.cancel();
    boost::system::error_code ignored;
    auto& socket = boost::beast::get_lowest_layer(stream_).socket();
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

template class HttpSession<boost::beast::tcp_stream>;
template class HttpSession<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

}  // namespace onguard_sim
