#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "json.hpp"
#include "timestamps.hpp"

namespace onguard_sim {

// One OnGuard hardware event. The bridge and the event log show it in two forms: live with a
// millisecond "timestamp" and "alarm_name"/"alarm_must_acknowledge", logged with a "timestamp"
// text in the server's offset and "description"/"must_acknowledge".
struct OnGuardEvent {
    int serial_number = 0;
    std::int64_t time_ms = 0;
    std::string description;
    bool must_acknowledge = false;
    int ack_status = 0;  // shown only once the alarm was acknowledged
    JsonPtr members;     // every other member, in the order they were given
    // Members of the fields above that the injection gave as null: both forms leave them out.
    std::vector<std::string> omitted;

    // The logged form last made, and what it was made with: a listing of many pages asks for every event's
    // logged form once per page.
    mutable JsonPtr logged_cache;
    mutable int logged_cache_ack_status = 0;
    mutable UtcOffset logged_cache_offset;
};

JsonPtr live_json(const OnGuardEvent& event);
JsonPtr logged_json(const OnGuardEvent& event, UtcOffset offset);

// Builds an event from an injection request: any members, with defaults for those the gateway
// needs (a member given as null is left out). "timestamp" is milliseconds or a time text (now when
// absent), "description" may come as "alarm_name", "must_acknowledge" as "alarm_must_acknowledge";
// any of these given as null is left out of what the server sends.
// The reason when the request is unusable.
std::string make_event(const json_t* request, int serial_number, const Catalogue& catalogue,
                       OnGuardEvent& out);

// Every event the server has seen, in the order they happened to it.
class EventLog {
  public:
    OnGuardEvent& add(OnGuardEvent event);
    int next_serial() const { return next_serial_; }
    const std::vector<OnGuardEvent>& events() const { return events_; }
    std::vector<OnGuardEvent>& events() { return events_; }
    void clear() { events_.clear(); }

  private:
    std::vector<OnGuardEvent> events_;
    int next_serial_ = 1000;
};

}  // namespace onguard_sim
