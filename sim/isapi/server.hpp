#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "listener.hpp"
#include "options.hpp"
#include "simulated_device.hpp"
#include "timeline_player.hpp"

namespace isapi_sim {

class Server {
  public:
    // Loads the device folder and the replay or script, and starts listening. Throws
    // std::runtime_error with a readable reason when any of it fails.
    explicit Server(Options options);

    // Prints the port line, then serves until SIGINT or SIGTERM. Returns the exit code.
    int run();

  private:
    void shut_down();

    // The I/O context goes first so that it is destroyed last, after everything that uses it.
    boost::asio::io_context io_;
    Options options_;
    sim_common::Listener listener_;
    std::unique_ptr<SimulatedDevice> device_;
    std::unique_ptr<TimelinePlayer> player_;
};

}  // namespace isapi_sim
