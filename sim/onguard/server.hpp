#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>

#include "options.hpp"
#include "simulated_server.hpp"

namespace onguard_sim {

class Server {
  public:
    // Loads the catalogue and the events, makes the TLS context and starts listening. Throws
    // std::runtime_error with a readable reason when any of it fails.
    explicit Server(Options options);

    // Prints the port line, then serves until SIGINT or SIGTERM. Returns the exit code.
    int run();

  private:
    void accept();
    void shut_down(int signal_number);

    // The I/O context goes first so that it is destroyed last, after everything that uses it.
    boost::asio::io_context io_;
    Options options_;
    std::optional<boost::asio::ssl::context> tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::signal_set signals_;
    boost::asio::steady_timer accept_retry_;
    std::unique_ptr<SimulatedServer> server_;
};

}  // namespace onguard_sim
