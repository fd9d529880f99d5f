#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstddef>

#include "timeline.hpp"

namespace isapi_sim {

class SimulatedDevice;

// Sends a replay or script to the open streams, entry after entry, once started.
class TimelinePlayer {
  public:
    TimelinePlayer(SimulatedDevice& device, Timeline timeline, bool loop);

    void start();  // the first call starts it; later calls do nothing
    void stop();

  private:
    void schedule(std::chrono::microseconds delay);
    void play_next();

    SimulatedDevice& device_;
    Timeline timeline_;
    bool loop_;
    bool started_ = false;
    std::size_t next_ = 0;
    boost::asio::steady_timer timer_;
};

}  // namespace isapi_sim
