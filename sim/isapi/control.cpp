/*
 * Implements the /sim control endpoints: status counters, event injection, fault switches,
 * dropping streams and wait conditions. Each endpoint returns a ControlReply holding a status and
 * a compact JSON body built from jansson objects held in JsonPtr, so every object is released on
 * return. control_event gathers event members from the query and then from the body according to
 * its content type, and it builds or takes an XML document and broadcasts it to the device's open
 * streams. control_misbehave edits a copy of the device's faults and stores it only when every
 * switch in the query is valid.
 */
#include "control.hpp"

#include <jansson.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "alert_document.hpp"
#include "command_line.hpp"
#include "log.hpp"
#include "simulated_device.hpp"

namespace isapi_sim {

namespace {

using JsonPtr = std::unique_ptr<json_t, decltype(&json_decref)>;

// Takes over a new jansson reference so that json_decref runs when the pointer goes away.
JsonPtr json_ptr(json_t* value) {
    return JsonPtr(value, &json_decref);
}

// Appends a newline; if serialisation fails the body is an empty object.
std::string dump(const JsonPtr& value) {
    std::unique_ptr<char, decltype(&free)> text(json_dumps(value.get(), JSON_COMPACT), &free);
    return text ? std::string(text.get()) + "\n" : std::string("{}\n");
}

// '+' becomes a space and %XX becomes one byte, so "a%20b+c" gives "a b c"; a '%' without two hex
// digits after it fails the whole text.
std::optional<std::string> url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%') {
            // For "a%4", the '%' at index 1 has only one character after it, and 1 + 2 >= 3
            // rejects it.
            if (i + 2 >= text.size()) return std::nullopt;
            int high = sim_common::hex_digit(text[i + 1]);
            int low = sim_common::hex_digit(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// One boolean per fault switch, named as in fault_switches(), plus the status fault as an integer.
JsonPtr faults_json(const Faults& faults) {
    JsonPtr object = json_ptr(json_object());
    for (const auto& entry : fault_switches()) {
        // json_object_set_new takes over the new value's reference, so nothing is released here.
        json_object_set_new(object.get(), entry.name, json_boolean(faults.*entry.member));
    }
    json_object_set_new(object.get(), "status", json_integer(faults.status));
    return object;
}

ControlReply reply_json(unsigned status, const JsonPtr& value) {
    return {status, dump(value)};
}

// Reads one member of an event request, from the query, a form body or a JSON body.
struct EventRequest {
    // Filled from each source in turn, so later values overwrite earlier ones.
    AlertEvent event;
    // When set, this text is broadcast as the document and the event members are unused.
    std::optional<std::string> raw;
    // eventType is required unless a raw document is given.
    bool has_type = false;
};

// Returns an empty string on success, otherwise the message for a 400. channelID must parse as a
// count up to 9999 and be non-zero, so both 0 and 10000 are refused; eventDescription may be
// empty.
std::string set_event_member(EventRequest& request, const std::string& name, const std::string& value) {
    if (name == "eventType") {
        if (value.empty()) return "eventType must not be empty";
        request.event.type = value;
        request.has_type = true;
    } else if (name == "eventState") {
        if (value.empty()) return "eventState must not be empty";
        request.event.state = value;
    } else if (name == "eventDescription") {
        request.event.description = value;
    } else if (name == "channelID") {
        auto channel = sim_common::parse_count(value, 9999);
        if (!channel || *channel == 0) return "channelID must be a number from 1 to 9999";
        request.event.channel = static_cast<unsigned>(*channel);
    } else if (name == "raw") {
        request.raw = value;
    } else {
        return "unknown member '" + name +
               "' (known: eventType, eventState, eventDescription, channelID, raw)";
    }
    return {};
}

// Integers become decimal text, so {"channelID": 2} works like channelID=2; booleans, nulls, reals
// and nested values are refused, and the first bad member stops the read.
std::string read_json_event(EventRequest& request, std::string_view body) {
    json_error_t error;
    JsonPtr object = json_ptr(json_loadb(body.data(), body.size(), 0, &error));
    if (!object || !json_is_object(object.get())) return "the body is not a JSON object";
    const char* key = nullptr;
    json_t* value = nullptr;
    json_object_foreach(object.get(), key, value) {
        std::string text;
        if (json_is_string(value)) {
            text = json_string_value(value);
        } else if (json_is_integer(value)) {
            text = std::to_string(json_integer_value(value));
        } else {
            return std::string("member '") + key + "' must be a text or a number";
        }
        if (auto why = set_event_member(request, key, text); !why.empty()) return why;
    }
    return {};
}

// Only the content type is lowered, so type must be lowercase. A match needs the end, ';' or ' '
// right after it: "Application/JSON; charset=utf-8" matches "application/json", but
// "application/jsonp" does not.
bool starts_with_type(std::string_view content_type, std::string_view type) {
    if (content_type.size() < type.size()) return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(content_type[i])) != type[i]) return false;
    }
    return content_type.size() == type.size() || content_type[type.size()] == ';' ||
           content_type[type.size()] == ' ';
}

}  // namespace

std::optional<Query> parse_query(std::string_view text) {
    return sim_common::split_query(text, url_decode);
}

ControlReply control_error(unsigned status, const std::string& message) {
    JsonPtr object = json_ptr(json_object());
    json_object_set_new(object.get(), "error", json_string(message.c_str()));
    return reply_json(status, object);
}

// streams is the live count; the other numbers are cumulative counters, and the current faults are
// nested under "faults".
ControlReply control_status(SimulatedDevice& device) {
    const Counters& c = device.counters();
    JsonPtr object = json_ptr(json_object());
    auto set = [&](const char* name, std::uint64_t value) {
        json_object_set_new(object.get(), name, json_integer(static_cast<json_int_t>(value)));
    };
    set("streams", device.open_streams());
    set("streams_total", c.streams_total);
    set("documents_sent", c.documents_sent);
    set("documents_broadcast", c.documents_broadcast);
    set("pictures_sent", c.pictures_sent);
    set("events_injected", c.events_injected);
    set("requests", c.requests);
    set("auth_failures", c.auth_failures);
    // release() hands ownership of the nested object to the parent.
    json_object_set_new(object.get(), "faults", faults_json(device.faults()).release());
    return reply_json(200, object);
}

ControlReply control_event(SimulatedDevice& device, const Query& query, std::string_view content_type,
                           std::string_view body) {
    EventRequest request;
    // Query members go first, so a body member of the same name overrides them.
    for (const auto& [name, value] : query) {
        if (auto why = set_event_member(request, name, value); !why.empty()) return control_error(400, why);
    }
    if (starts_with_type(content_type, "application/json")) {
        if (auto why = read_json_event(request, body); !why.empty()) return control_error(400, why);
    } else if (starts_with_type(content_type, "application/x-www-form-urlencoded")) {
        auto form = parse_query(body);
        if (!form) return control_error(400, "the form body has a broken %-escape");
        for (const auto& [name, value] : *form) {
            if (auto why = set_event_member(request, name, value); !why.empty())
                return control_error(400, why);
        }
    } else if (starts_with_type(content_type, "application/xml") ||
               starts_with_type(content_type, "text/xml")) {
        // An XML body always becomes the raw document and replaces a raw value from the query.
        request.raw = std::string(body);
    } else if (!body.empty()) {
        return control_error(415, "the body must be JSON, a form, or an XML document");
    }
    // This also catches raw= given empty in the query or form.
    if (request.raw && request.raw->empty()) return control_error(400, "the raw document is empty");
    if (!request.raw && !request.has_type)
        return control_error(400, "eventType (or a raw document) is required");

    std::string document = request.raw ? *request.raw : device.event_document(request.event);
    // broadcast gives how many streams took the document; events_injected grows even when that is
    // zero.
    std::size_t streams = device.broadcast(document);
    ++device.counters().events_injected;
    if (request.raw) {
        log_line("injected a raw document of %zu bytes into %zu streams", document.size(), streams);
    } else {
        log_line("injected %s/%s into %zu streams", request.event.type.c_str(), request.event.state.c_str(),
                 streams);
    }
    JsonPtr object = json_ptr(json_object());
    json_object_set_new(object.get(), "streams", json_integer(static_cast<json_int_t>(streams)));
    return reply_json(200, object);
}

ControlReply control_misbehave(SimulatedDevice& device, const Query& query) {
    Faults faults = device.faults();
    for (const auto& [name, value] : query) {
        // Reset is applied in a first pass, so its place in the query does not matter:
        // "jpeg=1&reset=1" starts from defaults and then turns jpeg on. Any reset value other than
        // "0" or "false" counts.
        if (name == "reset" && value != "0" && value != "false") faults = Faults{};
    }
    for (const auto& [name, value] : query) {
        if (name == "reset") continue;
        // The first invalid switch returns before anything is stored, leaving the device's faults
        // untouched.
        if (auto why = set_fault(faults, name, value); !why.empty()) return control_error(400, why);
    }
    // An empty query only reports the current faults.
    if (!query.empty()) {
        device.faults() = faults;
        log_line("faults now: %s", describe_faults(faults).c_str());
    }
    return reply_json(200, faults_json(device.faults()));
}

ControlReply control_disconnect(SimulatedDevice& device) {
    // Counted before closing, because closing removes the streams.
    std::size_t streams = device.open_streams();
    device.close_all_streams("disconnected through /sim/disconnect");
    JsonPtr object = json_ptr(json_object());
    json_object_set_new(object.get(), "closed", json_integer(static_cast<json_int_t>(streams)));
    return reply_json(200, object);
}

// streams must equal the asked value, while documents (matched against documents_sent) and
// streams_total need only reach it.
bool wait_satisfied(SimulatedDevice& device, const sim_common::WaitCondition& condition) {
    const Counters& c = device.counters();
    return condition.equal("streams", device.open_streams()) &&
           condition.at_least("documents", c.documents_sent) &&
           condition.at_least("streams_total", c.streams_total);
}

}  // namespace isapi_sim
