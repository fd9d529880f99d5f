#include "simulated_server.hpp"

#include "log.hpp"
#include "query.hpp"

namespace onguard_sim {

SimulatedServer::SimulatedServer(boost::asio::io_context& io, const Options& options, Catalogue catalogue)
    : io_(io),
      options_(options),
      faults_(options.faults),
      catalogue_(std::move(catalogue)),
      sessions_(std::chrono::milliseconds(static_cast<long long>(options.session_timeout_seconds * 1000))) {
    set_clock_offset_ms(static_cast<std::int64_t>(options.clock_offset_seconds * 1000));
}

bool SimulatedServer::application_id_accepted(const std::string& id) const {
    for (const auto& accepted : options_.application_ids) {
        if (iequals(accepted, id)) return true;  // a GUID, whatever the case of its letters
    }
    return false;
}

bool SimulatedServer::directory_known(const std::string& id) const {
    for (const auto& directory : options_.directories) {
        if (directory.id == id) return true;
    }
    return false;
}

void SimulatedServer::add_bridge(const std::shared_ptr<Bridge>& bridge) {
    bridges_[bridge->id()] = bridge;
    ++counters_.bridges_total;
}

void SimulatedServer::remove_bridge(std::uint64_t id) {
    if (bridges_.erase(id) == 0) return;
    subscriptions_.bridge_closed(id);
    connections_.bridge_closed(id);
}

std::size_t SimulatedServer::bound_bridges() {
    std::size_t count = 0;
    for (const auto& [id, weak] : bridges_) {
        for (const auto& [sid, subscription] : subscriptions_.all()) {
            if (subscription.bridge == id) {
                ++count;
                break;
            }
        }
    }
    return count;
}

std::size_t SimulatedServer::take_event(OnGuardEvent event, bool live) {
    ++counters_.events_injected;
    OnGuardEvent& logged = event_log_.add(std::move(event));
    if (!live) return 0;
    JsonPtr live_form = live_json(logged);
    std::size_t pushed = 0;
    for (const auto& [id, weak] : bridges_) {
        auto bridge = weak.lock();
        if (!bridge || !bridge->joined_outbound()) continue;
        bool wanted = false;
        for (const auto& [sid, subscription] : subscriptions_.all()) {
            wanted = wanted || (subscription.bridge == id && subscription.filter->matches(live_form.get()));
        }
        if (!wanted) continue;
        JsonPtr arguments = json_own(json_pack("[O]", live_form.get()));
        bridge->send(client_call(*bridge, "OnBusinessEventReceived", arguments.get()));
        ++pushed;
        ++counters_.texts_pushed;
    }
    return pushed;
}

std::size_t SimulatedServer::broadcast(const std::string& text) {
    std::size_t count = 0;
    for (const auto& [id, weak] : bridges_) {
        if (auto bridge = weak.lock()) {
            bridge->send(text);
            ++count;
        }
    }
    return count;
}

std::size_t SimulatedServer::call_clients(const char* method, json_t* arguments) {
    std::size_t count = 0;
    for (const auto& [id, weak] : bridges_) {
        auto bridge = weak.lock();
        if (!bridge || !bridge->joined_outbound()) continue;
        bridge->send(client_call(*bridge, method, arguments));
        ++count;
    }
    return count;
}

void SimulatedServer::close_all_bridges(const char* why, bool abrupt) {
    auto copy = bridges_;  // closing removes bridges from the map
    for (const auto& [id, weak] : copy) {
        if (auto bridge = weak.lock()) {
            if (abrupt) {
                bridge->drop(why);
            } else {
                bridge->close(why);
            }
        }
    }
}

void SimulatedServer::close_bridge(std::uint64_t id, const char* why) {
    auto it = bridges_.find(id);
    if (it == bridges_.end()) return;
    if (auto bridge = it->second.lock()) bridge->close(why);
}

void SimulatedServer::send_error_message(const std::string& text) {
    JsonPtr message = json_own(json_object());
    json_object_set_new(message.get(), "E", json_string(text.c_str()));
    std::size_t count = broadcast(json_text(message.get()));
    log_line("sent the error message to %zu bridges", count);
}

void SimulatedServer::record_request(JsonPtr request) {
    if (recorded_requests_.size() >= kMaxRecorded) recorded_requests_.erase(recorded_requests_.begin());
    recorded_requests_.push_back(std::move(request));
}

}  // namespace onguard_sim
