#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "catalogue.hpp"
#include "events.hpp"
#include "faults.hpp"
#include "json.hpp"
#include "options.hpp"
#include "sessions.hpp"
#include "signalr.hpp"
#include "subscriptions.hpp"

namespace onguard_sim {

struct Counters {
    std::map<std::string, std::uint64_t> requests;  // per request kind
    std::uint64_t bridges_total = 0;
    std::uint64_t texts_pushed = 0;  // event texts handed to bridges
    std::uint64_t events_injected = 0;
};

// Everything the connections share. It lives on the one I/O thread, so nothing here needs a lock.
class SimulatedServer {
  public:
    SimulatedServer(boost::asio::io_context& io, const Options& options, Catalogue catalogue);

    boost::asio::io_context& io() { return io_; }
    const Options& options() const { return options_; }
    Faults& faults() { return faults_; }
    Catalogue& catalogue() { return catalogue_; }
    EventLog& event_log() { return event_log_; }
    Sessions& sessions() { return sessions_; }
    Subscriptions& subscriptions() { return subscriptions_; }
    SignalrConnections& connections() { return connections_; }
    Counters& counters() { return counters_; }
    std::vector<JsonPtr>& acknowledgements() { return acknowledgements_; }
    // The OpenAccess and event-bridge requests received (kind, method, target, header lines as
    // sent), oldest first; the newest kMaxRecorded only.
    std::vector<JsonPtr>& recorded_requests() { return recorded_requests_; }
    void record_request(JsonPtr request);
    static constexpr std::size_t kMaxRecorded = 1000;

    bool application_id_accepted(const std::string& id) const;
    bool directory_known(const std::string& id) const;

    void add_bridge(const std::shared_ptr<Bridge>& bridge);
    void remove_bridge(std::uint64_t id);
    std::size_t open_bridges() const { return bridges_.size(); }
    // Bridges with at least one bound subscription.
    std::size_t bound_bridges();
    std::uint64_t new_bridge_id() { return ++last_bridge_id_; }

    // Logs an event and, when live, pushes it to every bridge with a bound subscription that
    // matches; returns how many bridges got it.
    std::size_t take_event(OnGuardEvent event, bool live);
    // Sends a text to every open bridge; returns how many.
    std::size_t broadcast(const std::string& text);
    // An "Outbound" hub call to every bridge that joined the hub.
    std::size_t call_clients(const char* method, json_t* arguments);
    void close_all_bridges(const char* why, bool abrupt);
    void close_bridge(std::uint64_t id, const char* why);

    // The error-message fault, switched on now: {"E": ...} to every open bridge.
    void send_error_message(const std::string& text);

  private:
    boost::asio::io_context& io_;
    const Options& options_;
    Faults faults_;
    Catalogue catalogue_;
    EventLog event_log_;
    Sessions sessions_;
    Subscriptions subscriptions_;
    SignalrConnections connections_;
    Counters counters_;
    std::vector<JsonPtr> acknowledgements_;
    std::vector<JsonPtr> recorded_requests_;
    std::map<std::uint64_t, std::weak_ptr<Bridge>> bridges_;
    std::uint64_t last_bridge_id_ = 0;
};

}  // namespace onguard_sim
