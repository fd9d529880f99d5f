#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace sim_test {

// A websocket client for the simulators' tests (Boost.Beast), with a time limit on every step.
class WsClient {
  public:
    WsClient();
    // Opens ws://127.0.0.1:port<target>; false with the refusal's status (0 when there was no
    // HTTP answer) and body when the server did not switch protocols.
    bool connect(int port, const std::string& target,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
    unsigned refusal_status() const { return refusal_status_; }
    const std::string& refusal_body() const { return refusal_body_; }

    void send(const std::string& text);
    // The next text message; nothing when the connection ended (then closed_cleanly() tells
    // whether a close frame came) or on time-out, after which the client is unusable.
    std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool closed_cleanly() const { return closed_cleanly_; }
    void close();

  private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer buffer_;
    unsigned refusal_status_ = 0;
    std::string refusal_body_;
    bool closed_cleanly_ = false;
    bool open_ = false;
};

}  // namespace sim_test
