#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "control.hpp"
#include "http_types.hpp"

namespace onguard_sim {

class SimulatedServer;

// One client connection (plain or TLS): reads requests (keep-alive), answers OpenAccess, event
// bridge and /sim requests, and hands the stream to a BridgeConnection on a websocket upgrade.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
  public:
    HttpSession(Stream stream, SimulatedServer& server, std::string peer);
    void start();

  private:
    void read_request();
    void on_read(const boost::system::error_code& ec);
    void handle(Request request);
    void upgrade(Request request, std::string token, bool joined_outbound);
    // Keeps what the request was and carried, for /sim/requests.
    void record(const Request& request, RequestKind kind);
    // Answers GET /sim/wait once the condition holds or its time is up.
    void wait(sim_common::WaitCondition condition, unsigned version, bool keep_alive);
    void reply(const Request& request, Reply answer, std::chrono::milliseconds delay = {});
    void write(unsigned version, bool keep_alive, Reply answer);
    void close();

    Stream stream_;
    SimulatedServer& server_;
    std::string peer_;
    std::string request_line_;  // for the log
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    boost::asio::steady_timer timer_;
};

}  // namespace onguard_sim
