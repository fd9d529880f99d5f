#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <memory>
#include <string>

#include "bridge.hpp"
#include "http_types.hpp"

namespace onguard_sim {

class SimulatedServer;

// The websocket of one SignalR connection (plain or TLS): sends the init message, keep-alives
// and whatever the server pushes, and answers the client's hub invocations.
template <class Stream>
class BridgeConnection : public Bridge, public std::enable_shared_from_this<BridgeConnection<Stream>> {
  public:
    BridgeConnection(Stream stream, SimulatedServer& server, std::string token, bool joined_outbound,
                     std::string peer);
    // Completes the websocket handshake of the upgrade request, then runs.
    void accept(Request request);

    void send(std::string text) override;
    void close(const char* why) override;
    void drop(const char* why) override;
    bool joined_outbound() const override { return joined_outbound_; }

  private:
    void on_accept(const boost::system::error_code& ec);
    void read();
    void write_next();
    void start_close();
    void arm_keep_alive();
    void finish(const char* why);

    boost::beast::websocket::stream<Stream> ws_;
    SimulatedServer& server_;
    std::string token_;
    bool joined_outbound_;
    std::string peer_;
    boost::beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    bool writing_ = false;
    bool open_ = false;
    bool closing_ = false;
    bool drop_after_write_ = false;
    boost::asio::steady_timer keep_alive_;
};

}  // namespace onguard_sim
