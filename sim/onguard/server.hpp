#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>

#include "listener.hpp"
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
    // Serves one accepted connection, after the TLS handshake on HTTPS.
    void serve(boost::asio::ip::tcp::socket socket);

    // The I/O context goes first so that it is destroyed last, after everything that uses it.
    boost::asio::io_context io_;
    Options options_;
    std::optional<boost::asio::ssl::context> tls_;
    sim_common::Listener listener_;
    std::unique_ptr<SimulatedServer> server_;
};

}  // namespace onguard_sim
