#include "faults.hpp"

#include <charconv>

namespace onguard_sim {

namespace {

constexpr const char* kKindNames[] = {
    "version",
    "directories",
    "authentication",
    "logout",
    "session",
    "instances",
    "logged_events",
    "subscription_create",
    "subscription_get",
    "subscription_delete",
    "execute_method",
    "negotiate",
    "connect",
    "start",
    "abort",
    "ping",
    "other",
};

int parse_switch(std::string_view value) {
    if (value == "1" || value == "true" || value == "on" || value == "yes" || value.empty()) return 1;
    if (value == "0" || value == "false" || value == "off" || value == "no") return 0;
    return -1;
}

std::string check_kinds(std::string_view list) {
    if (list == "any") return {};
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        bool known = false;
        for (const char* kind : kKindNames) known = known || name == kind;
        if (!known) {
            std::string all = "any";
            for (const char* kind : kKindNames) all += std::string(", ") + kind;
            return "unknown request kind '" + std::string(name) + "' (known: " + all + ")";
        }
    }
    return {};
}

std::string parse_int(std::string_view value, int low, int high, int& out) {
    int number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc{} || end != value.data() + value.size() || number < low || number > high) {
        return "needs a number from " + std::to_string(low) + " to " + std::to_string(high);
    }
    out = number;
    return {};
}

}  // namespace

const char* kind_name(RequestKind kind) {
    return kKindNames[static_cast<int>(kind)];
}

bool is_flag_fault(std::string_view name) {
    return name == "drop-websocket" || name == "no-keep-alive";
}

bool is_value_fault(std::string_view name) {
    return name == "error-message" || name == "status" || name == "status-on" || name == "content-type" ||
           name == "content-type-on" || name == "delay-ms" || name == "delay-on";
}

std::string set_fault(Faults& faults, std::string_view name, std::string_view value) {
    auto flag = [&](bool& member) -> std::string {
        int on = parse_switch(value);
        if (on < 0) return std::string(name) + " takes 1/0, true/false or on/off";
        member = on == 1;
        return {};
    };
    auto kinds = [&](std::string& member) -> std::string {
        if (auto why = check_kinds(value); !why.empty()) return std::string(name) + ": " + why;
        member = std::string(value);
        return {};
    };
    if (name == "drop-websocket") return flag(faults.drop_websocket);
    if (name == "no-keep-alive") return flag(faults.no_keep_alive);
    if (name == "error-message") {
        faults.error_message = std::string(value);
        return {};
    }
    if (name == "status") {
        int code = 0;
        if (auto why = parse_int(value, 0, 599, code); !why.empty() || (code != 0 && code < 200)) {
            return "status must be 0 (off) or an HTTP status code from 200 to 599";
        }
        faults.status = code;
        return {};
    }
    if (name == "status-on") return kinds(faults.status_on);
    if (name == "content-type") {
        if (!(value.empty() || value == "none" || value == "wrong" || value == "charset" ||
              value == "plain" || value.find('/') != std::string_view::npos)) {
            return "content-type takes none, wrong, charset, plain or a literal type such as text/html";
        }
        faults.content_type = std::string(value);
        return {};
    }
    if (name == "content-type-on") return kinds(faults.content_type_on);
    if (name == "delay-ms") {
        if (auto why = parse_int(value, 0, 600000, faults.delay_ms); !why.empty()) return "delay-ms " + why;
        return {};
    }
    if (name == "delay-on") return kinds(faults.delay_on);
    return "unknown fault '" + std::string(name) +
           "' (known: drop-websocket, no-keep-alive, error-message, status, status-on, content-type, "
           "content-type-on, delay-ms, delay-on)";
}

bool aimed_at(const std::string& on, RequestKind kind) {
    if (on == "any") return true;
    std::string_view list = on;
    const std::string_view name = kind_name(kind);
    while (!list.empty()) {
        auto comma = list.find(',');
        if (list.substr(0, comma) == name) return true;
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return false;
}

std::optional<std::string> faulty_content_type(const Faults& faults, RequestKind kind,
                                               const std::string& normal) {
    if (faults.content_type.empty() || !aimed_at(faults.content_type_on, kind)) return normal;
    if (faults.content_type == "none") return std::nullopt;
    if (faults.content_type == "wrong") return "text/html";
    if (faults.content_type == "charset") return "application/json; charset=utf-8";
    if (faults.content_type == "plain") return "application/json";
    return faults.content_type;
}

JsonPtr faults_json(const Faults& faults) {
    JsonPtr object = json_own(json_object());
    json_object_set_new(object.get(), "drop-websocket", json_boolean(faults.drop_websocket));
    json_object_set_new(object.get(), "no-keep-alive", json_boolean(faults.no_keep_alive));
    json_object_set_new(object.get(), "error-message", json_string(faults.error_message.c_str()));
    json_object_set_new(object.get(), "status", json_integer(faults.status));
    json_object_set_new(object.get(), "status-on", json_string(faults.status_on.c_str()));
    json_object_set_new(object.get(), "content-type", json_string(faults.content_type.c_str()));
    json_object_set_new(object.get(), "content-type-on", json_string(faults.content_type_on.c_str()));
    json_object_set_new(object.get(), "delay-ms", json_integer(faults.delay_ms));
    json_object_set_new(object.get(), "delay-on", json_string(faults.delay_on.c_str()));
    return object;
}

std::string describe_faults(const Faults& faults) {
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
    if (faults.drop_websocket) add("drop-websocket");
    if (faults.no_keep_alive) add("no-keep-alive");
    if (!faults.error_message.empty()) add("error-message");
    if (faults.status) add("status=" + std::to_string(faults.status) + "@" + faults.status_on);
    if (!faults.content_type.empty())
        add("content-type=" + faults.content_type + "@" + faults.content_type_on);
    if (faults.delay_ms) add("delay-ms=" + std::to_string(faults.delay_ms) + "@" + faults.delay_on);
    return text.empty() ? "none" : text;
}

}  // namespace onguard_sim
