#pragma once

#include <cstdint>
#include <string>

namespace onguard_sim {

// One open event-bridge websocket, as the rest of the server sees it.
class Bridge {
  public:
    virtual ~Bridge() = default;
    std::uint64_t id() const { return id_; }
    // Queues one text message.
    virtual void send(std::string text) = 0;
    // Closes with a websocket close frame.
    virtual void close(const char* why) = 0;
    // Cuts the connection without a close frame.
    virtual void drop(const char* why) = 0;
    // Whether the connection asked for the "Outbound" hub (connectionData), so receives its calls.
    virtual bool joined_outbound() const = 0;
    // The message cursor of the next message ("C").
    std::string next_cursor();

  protected:
    explicit Bridge(std::uint64_t id) : id_(id) {}

  private:
    std::uint64_t id_;
    std::uint64_t messages_ = 0;
};

}  // namespace onguard_sim
