#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "control.hpp"

namespace isapi_sim {

class SimulatedDevice;

// One client connection: reads requests (keep-alive), answers ISAPI and /sim requests, and hands
// the socket over to an AlertStream when the alert stream is asked for.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(boost::asio::ip::tcp::socket socket, SimulatedDevice& device);
    void start();

  private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    void read_request();
    void on_read(const boost::system::error_code& ec);
    void handle(const Request& request);
    void handle_isapi(const Request& request, std::string_view path);
    void handle_control(const Request& request, std::string_view path, std::string_view query);
    void answer_stream_status(const Request& request, unsigned status);
    void open_stream();
    // Answers GET /sim/wait once the condition holds or its time is up.
    void wait(sim_common::WaitCondition condition, unsigned version, bool keep_alive);
    void reply(Response response);
    void reply_control(const Request& request, const ControlReply& control);
    void reply_xml_status(const Request& request, unsigned status, const char* status_string,
                          const char* sub_status);
    void close();

    boost::asio::ip::tcp::socket socket_;
    SimulatedDevice& device_;
    std::string peer_;
    std::string request_line_;  // for the log
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    boost::asio::steady_timer idle_timer_;
    boost::asio::steady_timer wait_timer_;
    std::uint64_t read_generation_ = 0;
    bool reading_ = false;
};

}  // namespace isapi_sim
