#include "lenel_bridge.hpp"

#include "lenel_rest.hpp"
#include "lenel_session.hpp"
#include "lenel_signalr.hpp"
#include "zarn/logger.h"

namespace lenel {

namespace {

constexpr char kNoAddress[] = "Scheme/Host/Port is invalid";
constexpr char kNoConnection[] = "Connection token/Protocol Version for SignalR is invalid";
constexpr char kNoSession[] = "Version/Scheme/Host/Port/Session token is invalid";

bool has_address(const GatewaySettings& s) {
    return !s.scheme.empty() && !s.host.empty() && !s.port.empty();
}
bool has_versioned_address(const GatewaySettings& s) {
    return has_address(s) && !s.proto_version.empty();
}

// The request and reply lines of the bridge's requests, written while the verbose flag is set.
void verbose_request(const lenel_gateway_state& state, const std::string& url) {
    if (state.verbose_on()) zarn_verbose("Request: '%s'\n", url.c_str());
}
void verbose_reply(const lenel_gateway_state& state, const Reply& reply) {
    if (state.verbose_on()) zarn_verbose("Response: %ld: '%s'\n", reply.status, reply.body.c_str());
}

// A GET of the bridge (no header list): the reply, or -1 with libcurl's text.
std::optional<Reply> bridge_get(lenel_gateway_state& state, RestClient& rest, const std::string& url,
                                std::string& error) {
    verbose_request(state, url);
    auto reply = rest.perform(Method::get, url, {});
    if (!reply) {
        error = reply.error;
        return std::nullopt;
    }
    verbose_reply(state, *reply.value);
    return std::move(reply.value);
}

bool has_connection(const lenel_gateway_state& state, std::string& error) {
    if (!has_address(state.settings)) {
        error = kNoAddress;
        return false;
    }
    if (!state.signalr_version || !state.connection_token) {
        error = kNoConnection;
        return false;
    }
    return true;
}

}  // namespace

int sr_negotiate(lenel_gateway_state& state, RestClient& rest, std::string& error) {
    if (!has_address(state.settings)) {
        error = kNoAddress;
        return -1;
    }
    auto reply = bridge_get(state, rest, negotiate_url(state.settings), error);
    if (!reply) return -1;
    auto negotiation = parse_negotiate_reply(*reply);
    if (!negotiation) {
        error = negotiation.error;
        return -1;
    }
    Negotiation& n = *negotiation.value;
    state.connection_timeout = n.timeout;
    state.connection_token = std::move(n.connection_token);
    state.signalr_version = std::move(n.protocol_version);
    if (state.verbose_on()) {
        zarn_verbose("Connection token of SignalR: %s\n", state.connection_token->c_str());
        zarn_verbose("Protocol version of SignalR: %s\n", state.signalr_version->c_str());
    }
    return 0;
}

Websocket sr_connect(lenel_gateway_state& state, std::string& error) {
    if (!has_connection(state, error)) return nullptr;
    const std::string url = connect_url(state.settings, *state.signalr_version, *state.connection_token);
    // OnGuard servers commonly carry self-signed certificates: not verified, like the REST requests.
    zarn_tls_config tls{};
    tls.flags = ZARN_TLS_NO_VERIFY;
    int result = 0;
    Websocket ws(zarn_websocket_client_create(url.c_str(), nullptr, &tls, &result));
    if (!ws) error = "Failed to Open Websocket connection";
    return ws;
}

int sr_start(lenel_gateway_state& state, RestClient& rest, std::string& error) {
    if (!has_connection(state, error)) return -1;
    auto reply = bridge_get(
        state, rest, start_url(state.settings, *state.signalr_version, *state.connection_token), error);
    if (!reply) return -1;
    if (auto why = check_start_reply(*reply)) {
        error = std::move(*why);
        return -1;
    }
    return 0;
}

int sr_create_subscription(lenel_gateway_state& state, RestClient& rest, std::string& error) {
    auto headers = request_headers(HeaderSet::session_json, session_token(state));
    if (!has_versioned_address(state.settings) || !headers) {
        error = kNoSession;
        return -1;
    }
    const std::string url = subscriptions_url(state.settings);
    verbose_request(state, url);
    if (state.verbose_on()) zarn_verbose("Getting json: '%s'\n", kSubscriptionBody);
    auto reply = rest.perform(Method::post, url, *headers, kSubscriptionBody);
    if (!reply) {
        error = reply.error;
        return -1;
    }
    verbose_reply(state, *reply.value);
    auto id = parse_subscription_reply(*reply.value);
    if (!id) {
        error = id.error;
        return -1;
    }
    state.subscription_id = *id.value;
    if (state.verbose_on()) zarn_verbose("Subscription ID: %d\n", state.subscription_id);
    return 0;
}

int sr_modify_subscription(lenel_gateway_state& state, std::string& error) {
    const std::string text =
        modify_subscription_text(session_token(state).value_or(std::string()), state.subscription_id);
    if (!state.websocket || zarn_websocket_write_string(state.websocket.get(), text.c_str()) == -1) {
        error = "Failed to send ModifySubscription to server";
        return -1;
    }
    if (state.verbose_on()) zarn_verbose("Request to modify event subscription: %s\n", text.c_str());
    return 0;
}

int is_sr_subscription_valid(lenel_gateway_state& state, RestClient& rest, std::string& error) {
    if (!has_versioned_address(state.settings)) {
        error = "Version/Scheme/Host/Port is invalid";
        return -1;
    }
    if (state.subscription_id == -1) {
        zarn_log(LOG_WARNING, "Subscription id is empty\n");
        return 1;
    }
    auto headers = request_headers(HeaderSet::session, session_token(state));
    if (!headers) {
        error = "Session token is invalid";
        return -1;
    }
    const std::string url = subscription_url(state.settings, state.subscription_id);
    verbose_request(state, url);
    auto reply = rest.perform(Method::get, url, *headers);
    if (!reply) {
        error = reply.error;
        return -1;
    }
    verbose_reply(state, *reply.value);
    return subscription_check_result(reply.value->status, state.subscription_id, error);
}

int sr_delete_subscription(lenel_gateway_state& state, RestClient& rest, std::string& error) {
    auto headers = request_headers(HeaderSet::session_json, session_token(state));
    if (!has_versioned_address(state.settings) || !headers) {
        error = kNoSession;
        return -1;
    }
    const std::string url = subscription_url(state.settings, state.subscription_id);
    zarn_debug(10, "Request: '%s'\n", url.c_str());
    auto reply = rest.perform(Method::del, url, *headers);
    if (!reply) {
        error = reply.error;
        return -1;
    }
    verbose_reply(state, *reply.value);
    if (reply.value->status != 200) {
        error = bounded("Could not delete subscribe for ID: '%d'. Response code: %ld", state.subscription_id,
                        reply.value->status);
        return -1;
    }
    state.subscription_id = -1;
    return 0;
}

}  // namespace lenel
