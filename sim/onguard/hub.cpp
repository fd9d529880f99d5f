#include "hub.hpp"

#include "log.hpp"
#include "query.hpp"
#include "signalr.hpp"
#include "simulated_server.hpp"

namespace onguard_sim {

namespace {

std::string reply_error(const std::string& invocation, const std::string& message) {
    JsonPtr reply = json_own(json_object());
    json_object_set_new(reply.get(), "I", json_string(invocation.c_str()));
    json_object_set_new(reply.get(), "E", json_string(message.c_str()));
    return json_text(reply.get());
}

std::string reply_result(const std::string& invocation, json_t* result) {
    JsonPtr reply = json_own(json_object());
    json_object_set_new(reply.get(), "I", json_string(invocation.c_str()));
    json_object_set(reply.get(), "R", result);
    return json_text(reply.get());
}

// ModifySubscription(session, subscription): binds the subscription (a new one when its "Id" is
// unknown or absent) to this connection and returns it.
std::vector<std::string> modify_subscription(SimulatedServer& server, Bridge& bridge,
                                             const std::string& invocation, json_t* arguments) {
    if (!json_is_array(arguments) || json_array_size(arguments) != 2) {
        return {reply_error(invocation,
                            "'ModifySubscription' method could not be resolved. Potential candidates: \n"
                            "ModifySubscription(session, subscription):void")};
    }
    json_t* session_part = json_array_get(arguments, 0);
    json_t* subscription_part = json_array_get(arguments, 1);
    auto token = json_string_member(session_part, "SessionToken");
    auto application = json_string_member(session_part, "ApplicationId");
    if (!application || !server.application_id_accepted(*application)) {
        return {reply_error(invocation, "The application id is not licensed for OpenAccess.")};
    }
    if (!token || !server.sessions().use(*token)) {
        return {reply_error(invocation, "The session token is invalid or has expired.")};
    }
    if (!json_is_object(subscription_part)) return {reply_error(invocation, "The subscription is missing.")};
    auto filter_text = json_string_member(subscription_part, "filter");
    std::shared_ptr<const Filter> filter;
    if (filter_text) {
        std::string why;
        filter = Filter::parse(*filter_text, why);
        if (!filter) return {reply_error(invocation, "The filter is not valid: " + why)};
    }
    json_t* durable = json_object_get(subscription_part, "is_durable");
    auto id = json_integer_member(subscription_part, "Id");
    if (!id) id = json_integer_member(subscription_part, "id");
    Subscription* subscription = id ? server.subscriptions().find(static_cast<int>(*id)) : nullptr;
    if (!subscription) {
        if (!filter) return {reply_error(invocation, "A new subscription needs a filter.")};
        subscription = &server.subscriptions().create(filter, json_is_true(durable), *token);
        log_line("bridge %llu: ModifySubscription made subscription %d",
                 static_cast<unsigned long long>(bridge.id()), subscription->id);
    } else {
        if (filter) subscription->filter = filter;
        if (json_is_boolean(durable)) subscription->durable = json_is_true(durable);
        subscription->session_token = *token;
        log_line("bridge %llu: ModifySubscription bound subscription %d",
                 static_cast<unsigned long long>(bridge.id()), subscription->id);
    }
    subscription->bridge = bridge.id();
    JsonPtr result = subscription_json(*subscription);
    JsonPtr no_arguments = json_own(json_array());
    std::vector<std::string> texts{reply_result(invocation, result.get())};
    if (bridge.joined_outbound()) {
        texts.push_back(client_call(bridge, "OnConnectionToMessageBusEstablished", no_arguments.get()));
    }
    return texts;
}

}  // namespace

std::vector<std::string> handle_hub_text(SimulatedServer& server, Bridge& bridge, std::string_view text) {
    JsonPtr message = json_parse(text);
    if (!json_is_object(message.get())) {
        log_line("bridge %llu: ignored a text that is no JSON object: %.200s",
                 static_cast<unsigned long long>(bridge.id()), std::string(text).c_str());
        return {};
    }
    json_t* invocation_value = json_object_get(message.get(), "I");
    std::string invocation;
    if (json_is_string(invocation_value)) {
        invocation = json_string_value(invocation_value);
    } else if (json_is_integer(invocation_value)) {
        invocation = std::to_string(json_integer_value(invocation_value));
    } else {
        log_line("bridge %llu: ignored a text without an invocation id",
                 static_cast<unsigned long long>(bridge.id()));
        return {};
    }
    auto hub = json_string_member(message.get(), "H");
    auto method = json_string_member(message.get(), "M");
    if (!server.faults().error_message.empty())
        return {reply_error(invocation, server.faults().error_message)};
    if (!hub || !iequals(*hub, "outbound")) {
        return {reply_error(invocation, "'" + hub.value_or("") + "' Hub could not be resolved.")};
    }
    if (method && iequals(*method, "ModifySubscription")) {
        return modify_subscription(server, bridge, invocation, json_object_get(message.get(), "A"));
    }
    return {reply_error(invocation, "'" + method.value_or("") + "' method could not be resolved.")};
}

}  // namespace onguard_sim
