#include "http_session.hpp"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "alert_document.hpp"
#include "alert_stream.hpp"
#include "listener.hpp"
#include "log.hpp"
#include "simulated_device.hpp"

namespace isapi_sim {

namespace http = boost::beast::http;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr std::size_t kBodyLimit = 1024 * 1024;
constexpr std::string_view kAlertStreamPath = "/ISAPI/Event/notification/alertStream";

std::string_view view(boost::beast::string_view text) {
    return {text.data(), text.size()};
}

std::string response_status_xml(std::string_view url, unsigned code, const char* status_string,
                                const char* sub_status) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<ResponseStatus version=\"2.0\" xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">\r\n";
    xml += "<requestURL>" + xml_escape(url) + "</requestURL>\r\n";
    xml += "<statusCode>" + std::to_string(code) + "</statusCode>\r\n";
    xml += "<statusString>" + xml_escape(status_string) + "</statusString>\r\n";
    xml += "<subStatusCode>" + xml_escape(sub_status) + "</subStatusCode>\r\n";
    xml += "</ResponseStatus>\r\n";
    return xml;
}

}  // namespace

HttpSession::HttpSession(boost::asio::ip::tcp::socket socket, SimulatedDevice& device)
    : socket_(std::move(socket)),
      device_(device),
      peer_(sim_common::peer_name(socket_)),
      idle_timer_(socket_.get_executor()),
      wait_timer_(socket_.get_executor()) {}

void HttpSession::start() {
    read_request();
}

void HttpSession::read_request() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    parser_->header_limit(16 * 1024);
    reading_ = true;
    const std::uint64_t generation = ++read_generation_;
    idle_timer_.expires_after(kIdleTimeout);
    idle_timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
        // An idle client holds a socket for nothing; a timer left from an earlier read is no reason.
        if (!ec && self->reading_ && self->read_generation_ == generation) self->close();
    });
    http::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) { self->on_read(ec); });
}

void HttpSession::on_read(const boost::system::error_code& ec) {
    reading_ = false;
    idle_timer_.cancel();
    if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
        ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor ||
        ec == boost::asio::error::connection_reset) {
        close();
        return;
    }
    ++device_.counters().requests;
    if (ec) {
        request_line_ = "(unreadable request: " + ec.message() + ")";
        Response response{http::status::bad_request, 11};
        response.set(http::field::content_type, "text/plain");
        response.body() = "bad request: " + ec.message() + "\n";
        response.keep_alive(false);
        response.prepare_payload();
        reply(std::move(response));
        return;
    }
    Request request = parser_->release();
    request_line_ = std::string(request.method_string()) + " " + std::string(request.target());
    handle(request);
}

void HttpSession::handle(const Request& request) {
    std::string_view target = view(request.target());
    if (target.empty() || target.front() != '/') {
        reply_xml_status(request, 400, "Invalid Format", "badURL");
        return;
    }
    auto question = target.find('?');
    std::string_view path = target.substr(0, question);
    std::string_view query =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    if (path.starts_with("/ISAPI/")) {
        handle_isapi(request, path);
    } else if (path.starts_with("/sim/")) {
        handle_control(request, path, query);
    } else {
        reply_xml_status(request, 404, "Invalid Operation", "notSupport");
    }
}

void HttpSession::handle_isapi(const Request& request, std::string_view path) {
    auto verdict = device_.auth().check(view(request.method_string()), view(request.target()),
                                        view(request[http::field::authorization]));
    if (!verdict.allowed) {
        ++device_.counters().auth_failures;
        Response response{http::status::unauthorized, request.version()};
        for (const auto& challenge : device_.auth().challenges(verdict.stale)) {
            response.insert(http::field::www_authenticate, challenge);
        }
        response.set(http::field::content_type, "application/xml");
        response.body() = response_status_xml(view(request.target()), 4, "Invalid Operation", "unAuthorized");
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        reply(std::move(response));
        return;
    }
    if (request.method() != http::verb::get) {
        Response response{http::status::method_not_allowed, request.version()};
        response.set(http::field::allow, "GET");
        response.set(http::field::content_type, "application/xml");
        response.body() =
            response_status_xml(view(request.target()), 4, "Invalid Operation", "methodNotAllowed");
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        reply(std::move(response));
        return;
    }
    if (path == kAlertStreamPath) {
        if (int status = device_.faults().status; status != 0) {
            answer_stream_status(request, static_cast<unsigned>(status));
        } else {
            open_stream();
        }
        return;
    }
    auto document = device_.files().document(path);
    if (!document) {
        reply_xml_status(request, 404, "Invalid Operation", "notSupport");
        return;
    }
    Response response{http::status::ok, request.version()};
    response.set(http::field::content_type,
                 device_.faults().xml_charset ? "application/xml; charset=\"UTF-8\"" : "application/xml");
    response.body() = std::move(*document);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    reply(std::move(response));
}

void HttpSession::answer_stream_status(const Request& request, unsigned status) {
    const bool http10 = device_.faults().http10;
    Response response;
    response.version(http10 ? 10 : 11);
    response.result(status);
    std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
    if (reason.empty() || reason == "<unknown-status>") reason = "Error";
    response.reason(reason);
    if (status == 401) {
        for (const auto& challenge : device_.auth().challenges(false)) {
            response.insert(http::field::www_authenticate, challenge);
        }
    }
    response.set(http::field::content_type, "application/xml");
    response.body() = response_status_xml(view(request.target()), 4, reason.c_str(), "simulatedFault");
    response.keep_alive(false);
    response.prepare_payload();
    reply(std::move(response));
}

void HttpSession::open_stream() {
    log_line("%s: %s -> 200 (stream)", peer_.c_str(), request_line_.c_str());
    idle_timer_.cancel();
    wait_timer_.cancel();
    // Bytes the client pipelined after its request are not read by anyone; the stream ignores input.
    std::make_shared<AlertStream>(std::move(socket_), device_, peer_)->start();
}

void HttpSession::handle_control(const Request& request, std::string_view path, std::string_view query_text) {
    auto query = parse_query(query_text);
    if (!query) {
        reply_control(request, control_error(400, "the query has a broken %-escape"));
        return;
    }
    const auto method = request.method();
    auto allow = [&](http::verb verb) {
        if (method == verb) return true;
        reply_control(request, control_error(405, std::string("use ") + std::string(http::to_string(verb))));
        return false;
    };
    if (path == "/sim/status") {
        if (allow(http::verb::get)) reply_control(request, control_status(device_));
    } else if (path == "/sim/event") {
        if (allow(http::verb::post)) {
            reply_control(request, control_event(device_, *query, view(request[http::field::content_type]),
                                                 request.body()));
        }
    } else if (path == "/sim/misbehave") {
        if (method == http::verb::get && !query->empty()) {
            reply_control(request, control_error(405, "use POST to change faults"));
        } else if (method == http::verb::get || allow(http::verb::post)) {
            reply_control(request, control_misbehave(device_, *query));
        }
    } else if (path == "/sim/disconnect") {
        if (allow(http::verb::post)) reply_control(request, control_disconnect(device_));
    } else if (path == "/sim/wait") {
        if (!allow(http::verb::get)) return;
        auto condition = sim_common::parse_wait(*query, kWaitCounts);
        if (const auto* why = std::get_if<std::string>(&condition)) {
            reply_control(request, control_error(400, *why));
            return;
        }
        wait(std::get<sim_common::WaitCondition>(std::move(condition)), request.version(),
             request.keep_alive());
    } else {
        reply_control(request, control_error(404, "no such control endpoint (see isapi_sim --help)"));
    }
}

void HttpSession::wait(sim_common::WaitCondition condition, unsigned version, bool keep_alive) {
    const auto deadline = std::chrono::steady_clock::now() + condition.timeout;
    sim_common::poll_wait(
        wait_timer_, deadline,
        [self = shared_from_this(), condition = std::move(condition)] {
            return wait_satisfied(self->device_, condition);
        },
        [self = shared_from_this(), version, keep_alive](bool met) {
            ControlReply status = control_status(self->device_);
            Response response{met ? http::status::ok : http::status::request_timeout, version};
            response.set(http::field::content_type, "application/json");
            response.body() = std::move(status.json);
            response.keep_alive(keep_alive);
            response.prepare_payload();
            self->reply(std::move(response));
        });
}

void HttpSession::reply_control(const Request& request, const ControlReply& control) {
    Response response{static_cast<http::status>(control.status), request.version()};
    response.set(http::field::content_type, "application/json");
    response.body() = control.json;
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    reply(std::move(response));
}

void HttpSession::reply_xml_status(const Request& request, unsigned status, const char* status_string,
                                   const char* sub_status) {
    Response response{static_cast<http::status>(status), request.version()};
    response.set(http::field::content_type, "application/xml");
    response.body() =
        response_status_xml(view(request.target()), status == 400 ? 5 : 4, status_string, sub_status);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    reply(std::move(response));
}

void HttpSession::reply(Response response) {
    log_line("%s: %s -> %u", peer_.c_str(), request_line_.c_str(), response.result_int());
    auto message = std::make_shared<Response>(std::move(response));
    http::async_write(socket_, *message,
                      [self = shared_from_this(), message](const boost::system::error_code& ec, std::size_t) {
                          if (ec || !message->keep_alive()) {
                              self->close();
                              return;
                          }
                          self->read_request();
                      });
}

void HttpSession::close() {
    idle_timer_.cancel();
    wait_timer_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
}

}  // namespace isapi_sim
