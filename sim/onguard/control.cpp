#include "control.hpp"

#include "log.hpp"
#include "simulated_server.hpp"

namespace onguard_sim {

namespace http = boost::beast::http;

namespace {

Reply control_json(const JsonPtr& value) {
    return json_reply(200, json_text(value.get()));
}

Reply inject_events(SimulatedServer& server, const Request& request) {
    JsonPtr body = json_parse(request.body());
    if (!json_is_object(body.get()) && !json_is_array(body.get())) {
        return control_error(400, "the body must be an event object or a list of them");
    }
    JsonPtr list = json_is_array(body.get()) ? std::move(body) : json_own(json_pack("[O]", body.get()));
    // All are checked before any is taken, so a bad list changes nothing.
    std::vector<std::pair<OnGuardEvent, bool>> events;
    int serial = server.event_log().next_serial();
    std::size_t i = 0;
    json_t* element = nullptr;
    json_array_foreach(list.get(), i, element) {
        OnGuardEvent event;
        if (auto why = make_event(element, serial, server.catalogue(), event); !why.empty()) {
            return control_error(400, "event " + std::to_string(i) + ": " + why);
        }
        const json_t* live = json_object_get(element, "live");
        if (live && !json_is_boolean(live)) return control_error(400, "\"live\" must be true or false");
        serial = std::max(serial, event.serial_number + 1);
        events.emplace_back(std::move(event), !live || json_is_true(live));
    }
    JsonPtr serials = json_own(json_array());
    std::size_t pushed = 0;
    for (auto& [event, live] : events) {
        json_array_append_new(serials.get(), json_integer(event.serial_number));
        log_line("event %d (%s) %s", event.serial_number, event.description.c_str(),
                 live ? "live" : "logged");
        pushed += server.take_event(std::move(event), live);
    }
    JsonPtr object = json_own(json_object());
    json_object_set_new(object.get(), "serial_numbers", serials.release());
    json_object_set_new(object.get(), "pushed", json_integer(static_cast<json_int_t>(pushed)));
    return control_json(object);
}

Reply list_events(SimulatedServer& server) {
    JsonPtr list = json_own(json_array());
    for (const auto& event : server.event_log().events()) {
        json_array_append_new(list.get(), logged_json(event, server.options().utc_offset).release());
    }
    return control_json(list);
}

Reply catalogue(SimulatedServer& server, const Request& request, const Target& target) {
    const auto method = request.method();
    if (method == http::verb::get) return control_json(server.catalogue().to_json());
    JsonPtr body;
    if (method != http::verb::delete_) {
        body = json_parse(request.body());
        if (!body) return control_error(400, "the body is not JSON");
    }
    if (method == http::verb::put) {
        if (auto why = server.catalogue().replace(body.get()); !why.empty()) return control_error(400, why);
        return control_json(server.catalogue().to_json());
    }
    auto kind_name = query_value(target.query, "kind");
    const CatalogueKind* kind = kind_name ? find_kind(*kind_name) : nullptr;
    if (!kind) return control_error(400, "kind must name a catalogue kind, e.g. readers or Lnl_Reader");
    if (method == http::verb::post) {
        if (auto why = server.catalogue().add(*kind, body.get()); !why.empty())
            return control_error(400, why);
    } else if (method == http::verb::delete_) {
        server.catalogue().clear(*kind);
    } else {
        return control_error(405, "use GET, PUT, POST or DELETE");
    }
    return control_json(server.catalogue().to_json());
}

Reply misbehave(SimulatedServer& server, const Request& request, const Target& target) {
    if (request.method() == http::verb::get && !target.query.empty()) {
        return control_error(405, "use POST to change faults");
    }
    if (request.method() != http::verb::get && request.method() != http::verb::post) {
        return control_error(405, "use POST");
    }
    Faults faults = server.faults();
    for (const auto& [name, value] : target.query) {
        if (name == "reset" && value != "0" && value != "false") faults = Faults{};
    }
    for (const auto& [name, value] : target.query) {
        if (name == "reset") continue;
        if (auto why = set_fault(faults, name, value); !why.empty()) return control_error(400, why);
    }
    if (!target.query.empty()) {
        const Faults before = server.faults();
        server.faults() = faults;
        log_line("faults now: %s", describe_faults(faults).c_str());
        if (faults.drop_websocket && !before.drop_websocket)
            server.close_all_bridges("the drop-websocket fault", true);
        if (!faults.error_message.empty() && faults.error_message != before.error_message) {
            server.send_error_message(faults.error_message);
        }
    }
    return control_json(faults_json(server.faults()));
}

}  // namespace

Reply control_error(unsigned status, const std::string& message) {
    JsonPtr object = json_own(json_object());
    json_object_set_new(object.get(), "error", json_string(message.c_str()));
    return json_reply(status, json_text(object.get()));
}

Reply control_status(SimulatedServer& server) {
    JsonPtr object = json_own(json_object());
    const Counters& c = server.counters();
    json_object_set_new(object.get(), "sessions", server.sessions().to_json().release());
    json_object_set_new(object.get(), "subscriptions", server.subscriptions().to_json().release());
    json_object_set_new(object.get(), "bridges",
                        json_integer(static_cast<json_int_t>(server.open_bridges())));
    json_object_set_new(object.get(), "bound_bridges",
                        json_integer(static_cast<json_int_t>(server.bound_bridges())));
    json_object_set_new(object.get(), "bridges_total",
                        json_integer(static_cast<json_int_t>(c.bridges_total)));
    json_object_set_new(object.get(), "texts_pushed", json_integer(static_cast<json_int_t>(c.texts_pushed)));
    json_object_set_new(object.get(), "events_logged",
                        json_integer(static_cast<json_int_t>(server.event_log().events().size())));
    json_object_set_new(object.get(), "acknowledgements",
                        json_integer(static_cast<json_int_t>(server.acknowledgements().size())));
    json_t* requests = json_object();
    for (const auto& [kind, count] : c.requests) {
        json_object_set_new(requests, kind.c_str(), json_integer(static_cast<json_int_t>(count)));
    }
    json_object_set_new(object.get(), "requests", requests);
    json_object_set_new(object.get(), "faults", faults_json(server.faults()).release());
    return control_json(object);
}

Reply answer_control(SimulatedServer& server, const Request& request, const Target& target) {
    const auto method = request.method();
    const std::string& path = target.path;
    auto allow = [&](http::verb verb) { return method == verb; };
    auto wrong_method = [&](http::verb verb) {
        return control_error(405, std::string("use ") + std::string(http::to_string(verb)));
    };
    if (path == "/sim/status")
        return allow(http::verb::get) ? control_status(server) : wrong_method(http::verb::get);
    if (path == "/sim/event")
        return allow(http::verb::post) ? inject_events(server, request) : wrong_method(http::verb::post);
    if (path == "/sim/events")
        return allow(http::verb::get) ? list_events(server) : wrong_method(http::verb::get);
    if (path == "/sim/push") {
        if (!allow(http::verb::post)) return wrong_method(http::verb::post);
        if (request.body().empty()) return control_error(400, "the body is the text to send; it is empty");
        JsonPtr object = json_own(json_object());
        json_object_set_new(object.get(), "bridges",
                            json_integer(static_cast<json_int_t>(server.broadcast(request.body()))));
        return control_json(object);
    }
    if (path == "/sim/exception") {
        if (!allow(http::verb::post)) return wrong_method(http::verb::post);
        std::string message = query_value(target.query, "message").value_or("Simulated exception");
        JsonPtr exception = json_own(json_pack("[{s:s}]", "Message", message.c_str()));
        JsonPtr object = json_own(json_object());
        json_object_set_new(
            object.get(), "bridges",
            json_integer(static_cast<json_int_t>(server.call_clients("OnExceptionRaised", exception.get()))));
        return control_json(object);
    }
    if (path == "/sim/acknowledgements") {
        if (!allow(http::verb::get)) return wrong_method(http::verb::get);
        JsonPtr list = json_own(json_array());
        for (const auto& record : server.acknowledgements()) json_array_append(list.get(), record.get());
        return control_json(list);
    }
    if (path == "/sim/requests") {
        if (allow(http::verb::delete_)) {
            server.recorded_requests().clear();
            return control_json(json_own(json_object()));
        }
        if (!allow(http::verb::get)) return wrong_method(http::verb::get);
        JsonPtr list = json_own(json_array());
        for (const auto& record : server.recorded_requests()) json_array_append(list.get(), record.get());
        return control_json(list);
    }
    if (path == "/sim/catalogue") return catalogue(server, request, target);
    if (path == "/sim/misbehave") return misbehave(server, request, target);
    if (path == "/sim/sessions/expire") {
        if (!allow(http::verb::post)) return wrong_method(http::verb::post);
        std::size_t ended = server.sessions().expire(query_value(target.query, "token").value_or(""));
        JsonPtr object = json_own(json_pack("{s:I}", "expired", static_cast<json_int_t>(ended)));
        return control_json(object);
    }
    if (path == "/sim/disconnect") {
        if (!allow(http::verb::post)) return wrong_method(http::verb::post);
        std::size_t count = server.open_bridges();
        auto abrupt = query_value(target.query, "abrupt");
        server.close_all_bridges("disconnected through /sim/disconnect",
                                 abrupt && *abrupt != "0" && *abrupt != "false");
        JsonPtr object = json_own(json_pack("{s:I}", "closed", static_cast<json_int_t>(count)));
        return control_json(object);
    }
    return control_error(404, "no such control endpoint (see onguard_sim --help)");
}

bool wait_satisfied(SimulatedServer& server, const sim_common::WaitCondition& condition) {
    return condition.equal("bridges", server.open_bridges()) &&
           condition.at_least("bound", server.bound_bridges()) &&
           condition.at_least("acknowledgements", server.acknowledgements().size()) &&
           condition.at_least("events", server.event_log().events().size());
}

}  // namespace onguard_sim
