#include "simulated_device.hpp"

#include <algorithm>
#include <ctime>

#include "alert_stream.hpp"

namespace isapi_sim {

SimulatedDevice::SimulatedDevice(boost::asio::io_context& io, const Options& options, DeviceFiles files,
                                 DeviceIdentity identity)
    : io_(io),
      options_(options),
      faults_(options.faults),
      auth_(options.auth, options.user, options.password, "isapi-sim"),
      files_(std::move(files)),
      identity_(std::move(identity)),
      random_(std::random_device{}()) {}

void SimulatedDevice::add_stream(std::shared_ptr<AlertStream> stream) {
    streams_.push_back(std::move(stream));
    ++counters_.streams_total;
    if (stream_opened_) stream_opened_();
}

void SimulatedDevice::remove_stream(const AlertStream* stream) {
    std::erase_if(streams_, [stream](const auto& open) { return open.get() == stream; });
}

std::size_t SimulatedDevice::broadcast(const std::string& document) {
    // A stream may close while it is handed the document; iterate over a copy.
    auto streams = streams_;
    std::size_t taken = 0;
    for (const auto& stream : streams) {
        if (stream->send(document)) ++taken;
    }
    counters_.documents_broadcast += taken;
    return taken;
}

void SimulatedDevice::close_all_streams(const char* why) {
    auto streams = streams_;
    for (const auto& stream : streams) stream->close(why);
}

std::string SimulatedDevice::event_document(const AlertEvent& event) {
    unsigned& posts = active_posts_[event.type];
    if (event.state == "active") ++posts;
    return build_alert_document(identity_, event, posts, std::time(nullptr));
}

std::string SimulatedDevice::heartbeat_document() const {
    AlertEvent heartbeat{"videoloss", "inactive", "videoloss alarm", 1};
    return build_alert_document(identity_, heartbeat, 0, std::time(nullptr));
}

}  // namespace isapi_sim
