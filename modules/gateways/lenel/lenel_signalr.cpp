#include "lenel_signalr.hpp"

#include <cmath>
#include <cstring>

#include "lenel_translation.hpp"
#include "zarn/logger.h"

namespace lenel {

namespace {

constexpr char kEventBridge[] = "/api/access/onguard/openaccess/eventbridge/";
constexpr char kSubscriptions[] = "/api/access/onguard/openaccess/event_subscriptions";
// A connection time-out past a day is not a keep-alive interval any server means.
constexpr double kMaxConnectionTimeout = 86400.0;

using zarn::common::url_encoded;

std::string status_error(const char* format, long status) {
    return bounded(format, status);
}

// Ends a message list that cannot be read.
int msg_failure(const char* why) {
    zarn_log(LOG_ERROR, "%s", why);
    zarn_log(LOG_ERROR, "Failed to parse msg\n");
    return -1;
}

int parse_response(lenel_gateway_state& state, const zarn_json* msg, const char* text, int32_t& save_flag) {
    zarn_debug(10, "Parse response: %s\n", text);
    const zarn_json* response = member(msg, "R");
    if (!response) {
        zarn_log(LOG_ERROR, "Failed to parse response from websocket server\n");
        zarn_log(LOG_ERROR, "Failed to parse response: %s\n", text);
        return -1;
    }
    auto id = member_integer(response, "id");
    if (!id) {
        zarn_log(LOG_ERROR, "Failed to parse id of subscription\n");
        zarn_log(LOG_ERROR, "Failed to parse response: %s\n", text);
        return -1;
    }
    const auto subscription = static_cast<int32_t>(*id);
    // A replaced id reaches the state file at the next save.
    if (subscription != state.subscription_id) save_flag = 1;
    state.subscription_id = subscription;
    if (state.verbose_on()) zarn_verbose("Subscription ID of SignalR from response: %d\n", subscription);
    return 0;
}

// One OnGuard event of a message list: the event rule, then translation of a taken event. A refused event is
// logged and skipped; the rest of the list is still handled.
void take_event(lenel_gateway_state& state, const zarn_json* event) {
    if (!is_object(event)) {
        zarn_log(LOG_ERROR, "Failed to parse event from array\n");
        return;
    }
    auto timestamp = member_integer(event, "timestamp");
    if (!timestamp) {
        zarn_log(LOG_ERROR, "Failed to parse timestamp of event\n");
        return;
    }
    const int64_t v = static_cast<int64_t>(*timestamp / 1000);
    if (!event_time_in_range(v)) {
        zarn_log(LOG_ERROR, "Time of event out of range: %lld\n", static_cast<long long>(*timestamp));
        return;
    }
    if (!state.window.take(v)) return;
    OnGuardEvent record;
    record.time = v;
    record.alarm_name = member_text(event, "alarm_name");
    if (!record.alarm_name) {
        zarn_log(LOG_ERROR, "Failed to parse alarm name of event\n");
        return;
    }
    const zarn_json* must_ack = member(event, "alarm_must_acknowledge");
    if (!must_ack) {
        zarn_log(LOG_ERROR, "Failed to parse alarm_must_acknowledge of event\n");
        return;
    }
    record.must_acknowledge = zarn_json_is_true(must_ack) ? 1 : 0;
    if (parse_event(event, state, record) == -1) zarn_log(LOG_ERROR, "Failed to parse event\n");
}

}  // namespace

std::string base_url(const GatewaySettings& s) {
    return s.scheme + "://" + s.host + ":" + s.port;
}

std::string negotiate_url(const GatewaySettings& s) {
    return base_url(s) + kEventBridge + "negotiate?clientProtocol=1.0&connectionData=" + kConnectionData;
}

std::string connect_url(const GatewaySettings& s, const std::string& protocol_version,
                        const std::string& connection_token) {
    const char* ws_scheme = s.scheme == "https" ? "wss" : "ws";
    return std::string(ws_scheme) + "://" + s.host + ":" + s.port + kEventBridge +
           "connect?clientProtocol=" + url_encoded(protocol_version) + "&connectionData=" + kConnectionData +
           "&connectionToken=" + connection_token + "&tid=7&transport=webSockets";
}

std::string start_url(const GatewaySettings& s, const std::string& protocol_version,
                      const std::string& connection_token) {
    return base_url(s) + kEventBridge + "start?clientProtocol=" + url_encoded(protocol_version) +
           "&connectionData=" + kConnectionData + "&connectionToken=" + connection_token +
           "&transport=webSockets";
}

std::string subscriptions_url(const GatewaySettings& s) {
    return base_url(s) + kSubscriptions + "?version=" + url_encoded(s.proto_version);
}

std::string subscription_url(const GatewaySettings& s, int32_t id) {
    return base_url(s) + kSubscriptions + "/" + std::to_string(id) +
           "?version=" + url_encoded(s.proto_version);
}

Result<Negotiation> parse_negotiate_reply(const Reply& reply) {
    using R = Result<Negotiation>;
    if (reply.status != 200)
        return R::fail(status_error("Could not get signalR information. Response code: %ld", reply.status));
    auto parsed = json_object_reply(reply, ContentTypes::json_or_utf8_json);
    if (!parsed) return R::fail(parsed.error);
    const zarn_json* body = parsed.value->get();
    const char* token = member_text(body, "ConnectionToken");
    if (!token) return R::fail("Failed to get connection token of SignalR");
    const char* version = member_text(body, "ProtocolVersion");
    if (!version) return R::fail("Failed to get protocol version of signalR");
    const zarn_json* websockets = member(body, "TryWebSockets");
    if (!websockets) return R::fail("Failed to get TryWebSockets of SignalR");
    if (!zarn_json_is_true(websockets)) return R::fail("Supporting only WebSocket");
    const zarn_json* timeout = member(body, "ConnectionTimeout");
    if (!timeout) return R::fail("Failed to get ConnectionTimeout of SignalR");
    double seconds = 0;
    if (is_type(timeout, ZARN_JSON_INTEGER))
        seconds = static_cast<double>(zarn_json_integer_get(timeout));
    else if (is_type(timeout, ZARN_JSON_REAL))
        seconds = zarn_json_real_get(timeout);
    // Whole seconds of a positive number; anything else would end every connection at once.
    if (!std::isfinite(seconds) || seconds < 1.0 || seconds > kMaxConnectionTimeout)
        return R::fail(
            bounded("ConnectionTimeout of SignalR is not a positive number: %s", dump(timeout).c_str()));
    Negotiation n;
    n.protocol_version = version;
    n.connection_token = url_encoded(token);
    n.timeout = static_cast<int64_t>(seconds);
    return R::ok(std::move(n));
}

std::optional<std::string> check_start_reply(const Reply& reply) {
    if (reply.status != 200)
        return status_error("Could not start signalR communication. Response code: %ld", reply.status);
    auto parsed = json_object_reply(reply, ContentTypes::json_or_utf8_json);
    if (!parsed) return parsed.error;
    const zarn_json* response = member(parsed.value->get(), "Response");
    if (!response) return "Failed to get response answer of SignalR";
    const char* answer = string_text(response);
    if (!answer || std::strcmp(answer, "started") != 0)
        return bounded("Response on starting isn't correct: %s", log_text(response).c_str());
    return std::nullopt;
}

Result<int32_t> parse_subscription_reply(const Reply& reply) {
    using R = Result<int32_t>;
    if (reply.status != 200)
        return R::fail(status_error("Could not create subscription. Response code: %ld", reply.status));
    auto parsed = json_object_reply(reply, ContentTypes::json);
    if (!parsed) return R::fail(parsed.error);
    auto id = member_integer(parsed.value->get(), "id");
    if (!id) return R::fail("The subscription ID wasn't received");
    return R::ok(static_cast<int32_t>(*id));
}

int subscription_check_result(long status, int32_t id, std::string& error) {
    if (status == 200) return 0;
    if (status == 404) {
        zarn_log(LOG_WARNING, "Subscription id is invalid: %d\n", id);
        return 1;
    }
    error = bounded("Could not check subscription %d. Response code: %ld", id, status);
    return -1;
}

std::string modify_subscription_text(const std::string& session_token, int32_t subscription_id) {
    std::string text =
        "{\"I\": 2, \"H\": \"outbound\", \"M\": \"ModifySubscription\",\"A\":[{\"SessionToken\":";
    append_json_string(text, session_token);
    text += ", \"ApplicationId\":";
    append_json_string(text, kApplicationId);
    text += "},{\"filter\": \"business_event_class eq 'hardware_event'\", \"is_durable\": true, \"Id\": ";
    text += std::to_string(subscription_id);
    text += "}]}";
    return text;
}

int sr_parse_msg(lenel_gateway_state& state, const char* text, int32_t& save_flag) {
    Json msg = parse_object(text);
    if (!msg) {
        zarn_log(LOG_ERROR, "Cannot process request: '%s'. It's not a json.\n", or_null_text(text));
        return -1;
    }
    if (const zarn_json* error = member(msg.get(), "E")) {
        zarn_log(LOG_ERROR, "Server sent error: %s\n", log_text(error).c_str());
        return -1;
    }
    // A reply to our invocation carries "I"; a message list carries "C"; anything else keeps the line alive.
    if (member(msg.get(), "I")) return parse_response(state, msg.get(), text, save_flag);
    if (!member(msg.get(), "C")) {
        zarn_debug(8, "Checking message: %s\n", text);
        return 0;
    }

    if (state.verbose_on()) zarn_verbose("MSG: %s\n", text);
    if (member(msg.get(), "S")) {
        zarn_debug(8, "The msg indicates that the transport was initialized\n");
        return 0;
    }
    const zarn_json* list = member(msg.get(), "M");
    if (!is_array(list)) return msg_failure("Failed to parse M array\n");
    for (size_t i = 0, n = zarn_json_array_size(list); i < n; ++i) {
        const zarn_json* element = zarn_json_array_get(list, i);
        if (!is_object(element)) return msg_failure("Failed to parse list of events\n");
        const char* method = member_text(element, "M");
        if (!method) return msg_failure("Failed to parse method name of message\n");
        if (std::strcmp(method, "OnConnectionToMessageBusEstablished") == 0) {
            zarn_debug(8, "Called when the connection to the message bus is established\n");
            return 0;
        }
        if (std::strcmp(method, "OnExceptionRaised") == 0) {
            zarn_log(LOG_WARNING, "Called when an exception is raised: '%s'\n",
                     dump(member(element, "M")).c_str());
            return 0;
        }
        if (std::strcmp(method, "OnBusinessEventReceived") != 0) {
            zarn_log(LOG_ERROR, "Unknown method name of message: %s\n", method);
            zarn_log(LOG_ERROR, "Failed to parse msg\n");
            return -1;
        }
        const zarn_json* events = member(element, "A");
        if (!is_array(events)) return msg_failure("Failed to parse array of events\n");
        for (size_t j = 0, m = zarn_json_array_size(events); j < m; ++j)
            take_event(state, zarn_json_array_get(events, j));
    }
    save_flag = 1;
    return 0;
}

}  // namespace lenel
