// The OpenAccess event bridge (classic SignalR over a websocket): the set-up URLs, the replies of negotiate,
// start and the event subscription, the texts the gateway sends, and the parser of every text that arrives.
#pragma once

#include <cstdint>
#include <string>

#include "lenel_reply.hpp"
#include "lenel_state.hpp"

namespace lenel {

// The one hub, as the connection data of every set-up request (already URL-encoded).
inline constexpr char kConnectionData[] = "%5B%7B%22name%22%3A%22Outbound%22%7D%5D";
// Identifies the gateway to the OpenAccess server (a header, and a member of ModifySubscription).
inline constexpr char kApplicationId[] = "5C2E19B4-0D73-4A8E-9F61-2B7D0C84E3A5";
// The subscription every connection makes: all hardware events, durable.
inline constexpr char kSubscriptionBody[] =
    "{\"filter\": \"business_event_class eq 'hardware_event'\", \"is_durable\": true}";

// What a negotiation gives the connection.
struct Negotiation {
    std::string protocol_version;
    std::string connection_token;  // URL-encoded, ready for the connect and start URLs
    int64_t timeout = 0;           // whole seconds, at least 1
};

// "scheme://host:port".
std::string base_url(const lenel::GatewaySettings& settings);
std::string negotiate_url(const lenel::GatewaySettings& settings);
// "wss" for the scheme "https", "ws" otherwise. The token is the URL-encoded one of the negotiation.
std::string connect_url(const lenel::GatewaySettings& settings, const std::string& protocol_version,
                        const std::string& connection_token);
std::string start_url(const lenel::GatewaySettings& settings, const std::string& protocol_version,
                      const std::string& connection_token);
std::string subscriptions_url(const lenel::GatewaySettings& settings);
// ".../event_subscriptions/<id>?version=<v>": the check and the delete.
std::string subscription_url(const lenel::GatewaySettings& settings, int32_t id);

Result<Negotiation> parse_negotiate_reply(const Reply& reply);
// Nothing when the server confirmed the start ("Response": "started"), else the text that says why not.
std::optional<std::string> check_start_reply(const Reply& reply);
// The id of a created subscription.
Result<int32_t> parse_subscription_reply(const Reply& reply);
// The subscription check: 0 valid, 1 unknown (404, logged), -1 failure with `error` set.
int subscription_check_result(long status, int32_t id, std::string& error);

// The hub invocation that binds the subscription to this connection; texts JSON-escaped.
std::string modify_subscription_text(const std::string& session_token, int32_t subscription_id);

// Handles one text read from the websocket: keep-alives, hub replies, and message lists whose new events are
// translated. Sets save_flag when a message list was handled (or the subscription id changed). 0, or -1 after
// logging when the text cannot be understood.
int sr_parse_msg(lenel_gateway_state& state, const char* text, int32_t& save_flag);

}  // namespace lenel
