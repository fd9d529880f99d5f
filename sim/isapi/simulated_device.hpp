#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alert_document.hpp"
#include "auth.hpp"
#include "device_files.hpp"
#include "faults.hpp"
#include "options.hpp"

namespace isapi_sim {

class AlertStream;

struct Counters {
    std::uint64_t streams_total = 0;
    std::uint64_t documents_sent = 0;       // XML parts written completely, summed over the streams
    std::uint64_t documents_broadcast = 0;  // XML parts handed to open streams
    std::uint64_t pictures_sent = 0;
    std::uint64_t events_injected = 0;
    std::uint64_t requests = 0;
    std::uint64_t auth_failures = 0;
};

// Everything the connections share: identity, replies, credentials, faults, open streams and
// counters. It lives on the one I/O thread, so nothing here needs a lock.
class SimulatedDevice {
  public:
    SimulatedDevice(boost::asio::io_context& io, const Options& options, DeviceFiles files,
                    DeviceIdentity identity);

    boost::asio::io_context& io() { return io_; }
    const Options& options() const { return options_; }
    Faults& faults() { return faults_; }
    Authenticator& auth() { return auth_; }
    const DeviceFiles& files() const { return files_; }
    Counters& counters() { return counters_; }
    std::mt19937& random() { return random_; }

    void add_stream(std::shared_ptr<AlertStream> stream);
    void remove_stream(const AlertStream* stream);
    std::size_t open_streams() const { return streams_.size(); }

    // Queues a document on every open stream that takes documents; returns how many took it.
    std::size_t broadcast(const std::string& document);
    void close_all_streams(const char* why);

    // A fresh document for an event, with this device's identity, time and post count.
    std::string event_document(const AlertEvent& event);
    std::string heartbeat_document() const;

    // Called whenever a stream opens (the replay starts with the first one).
    void on_stream_opened(std::function<void()> listener) { stream_opened_ = std::move(listener); }

  private:
    boost::asio::io_context& io_;
    const Options& options_;
    Faults faults_;
    Authenticator auth_;
    DeviceFiles files_;
    DeviceIdentity identity_;
    Counters counters_;
    std::mt19937 random_;
    std::vector<std::shared_ptr<AlertStream>> streams_;
    std::map<std::string, unsigned> active_posts_;  // per event type, like the device's activePostCount
    std::function<void()> stream_opened_;
};

}  // namespace isapi_sim
