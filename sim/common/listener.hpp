// The simulators' listening socket and the life of the process around it: accepts connections until
// SIGINT or SIGTERM ends the simulator.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <string>

namespace sim_common {

class Listener {
  public:
    using ConnectionHandler = std::function<void(boost::asio::ip::tcp::socket)>;

    // Takes SIGINT and SIGTERM over at once, so that a signal during the start is not lost: it ends
    // the simulator as soon as run() begins.
    explicit Listener(boost::asio::io_context& io);

    // Opens the socket on bind:port; port 0 picks a free one. Throws std::runtime_error with a
    // readable reason.
    void listen(const std::string& bind, unsigned short port);

    // The bound port (the one picked when 0 was asked for).
    unsigned short port() const;
    // Listening on every address (0.0.0.0 or ::) rather than one.
    bool on_any_address() const;

    // Writes "listening on port N" to standard output: the line scripts and tests read the port from.
    void announce() const;

    // Hands every accepted connection to on_connection until a signal; then logs it, stops accepting,
    // calls on_shut_down and stops the I/O context. Returns when the I/O context has stopped.
    void run(ConnectionHandler on_connection, std::function<void()> on_shut_down);

  private:
    void accept();
    void shut_down(int signal_number);

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::signal_set signals_;
    boost::asio::steady_timer accept_retry_;
    ConnectionHandler on_connection_;
    std::function<void()> on_shut_down_;
};

// "address:port" of the other end, or "?" when the connection is already gone.
std::string peer_name(const boost::asio::ip::tcp::socket& socket);

}  // namespace sim_common
