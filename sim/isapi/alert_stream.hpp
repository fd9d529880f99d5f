#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

namespace isapi_sim {

class SimulatedDevice;

// One open alert stream: the response header, then multipart parts written raw to the socket
// until either side closes. Parts are queued and written one at a time, so a slow client never
// holds up the others.
class AlertStream : public std::enable_shared_from_this<AlertStream> {
  public:
    AlertStream(boost::asio::ip::tcp::socket socket, SimulatedDevice& device, std::string peer);

    // Writes the response header with the faults of the moment and joins the device's streams.
    void start();

    // Queues one XML document (with the faults of the moment); false when the stream takes none.
    bool send(const std::string& document);

    void close(const char* why);

  private:
    enum class Completes { nothing, document, picture };

    struct Piece {
        std::shared_ptr<const std::string> data;
        std::size_t offset = 0;
        std::size_t size = 0;
        std::chrono::milliseconds pause{0};  // before this piece is written
        Completes completes = Completes::nothing;
        bool close_after = false;
    };

    void queue_part(std::string part, Completes completes, bool split);
    void queue(Piece piece);
    void write_next();
    void write_front();
    void on_written(const boost::system::error_code& ec);
    void watch_peer();
    void schedule_heartbeat();

    boost::asio::ip::tcp::socket socket_;
    SimulatedDevice& device_;
    std::string peer_;
    std::string boundary_;  // the one written in the body
    bool stalled_ = false;
    bool closing_ = false;  // a close is queued after the current pieces
    bool closed_ = false;
    bool writing_ = false;
    std::deque<Piece> queue_;
    std::size_t queued_bytes_ = 0;
    boost::asio::steady_timer pause_timer_;
    boost::asio::steady_timer heartbeat_timer_;
    std::array<char, 1024> discard_{};
};

}  // namespace isapi_sim
