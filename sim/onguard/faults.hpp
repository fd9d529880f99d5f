#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace onguard_sim {

// The kinds of request a fault can be aimed at.
enum class RequestKind {
    version,
    directories,
    authentication,
    logout,
    session,
    instances,
    logged_events,
    subscription_create,
    subscription_get,
    subscription_delete,
    execute_method,
    negotiate,
    connect,
    start,
    abort,
    ping,
    other,
};

const char* kind_name(RequestKind kind);

// Ways the server can misbehave; switched by options at start and by /sim/misbehave at run time.
// The *_on members say which request kinds a fault hits: "any" or a comma list of kind names.
struct Faults {
    bool drop_websocket = false;  // bridges are cut (no close frame) at once and right after they open
    bool no_keep_alive = false;   // no "{}" keep-alives on the bridges
    std::string error_message;    // non-empty: {"E": text} to every bridge, and as every hub reply
    int status = 0;               // non-zero: this status (with an error body) instead of the answer
    std::string status_on = "any";
    std::string content_type;  // "", or none, wrong, charset, plain, or a literal type
    std::string content_type_on = "any";
    int delay_ms = 0;  // answers wait this long
    std::string delay_on = "any";
};

// Applies one switch by its name (as in the options, without "--"); the reason when the name or
// value is not usable.
std::string set_fault(Faults& faults, std::string_view name, std::string_view value);
// Names of the switches that take no value on the command line.
bool is_flag_fault(std::string_view name);
bool is_value_fault(std::string_view name);

// Whether a fault aimed at `on` hits a request of this kind.
bool aimed_at(const std::string& on, RequestKind kind);

// The content type an answer carries under the content-type fault; nothing for none.
std::optional<std::string> faulty_content_type(const Faults& faults, RequestKind kind,
                                               const std::string& normal);

JsonPtr faults_json(const Faults& faults);
std::string describe_faults(const Faults& faults);

}  // namespace onguard_sim
