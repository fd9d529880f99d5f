// The event bridge's set-up over the network: negotiate, the websocket, start, and the OpenAccess event
// subscription (create, check, delete) with its binding to the connection (ModifySubscription).
#pragma once

#include <string>

#include "lenel_state.hpp"
#include "lenel_transport.hpp"

namespace lenel {

// Sets the SignalR protocol version, the connection token and the connection time-out. 0, or -1 with `error`.
int sr_negotiate(lenel_gateway_state& state, RestClient& rest, std::string& error);
// Opens the websocket of the negotiated connection (wss without certificate checks). Null with `error`.
Websocket sr_connect(lenel_gateway_state& state, std::string& error);
// The server confirmed the start of the connection. 0, or -1 with `error`.
int sr_start(lenel_gateway_state& state, RestClient& rest, std::string& error);
// A new durable subscription to hardware events; sets the subscription id. 0, or -1 with `error`.
int sr_create_subscription(lenel_gateway_state& state, RestClient& rest, std::string& error);
// Binds the subscription to this connection (a hub invocation on the websocket). 0, or -1 with `error`.
int sr_modify_subscription(lenel_gateway_state& state, std::string& error);
// 0: the saved subscription exists; 1: none or unknown; -1: failure with `error`.
int is_sr_subscription_valid(lenel_gateway_state& state, RestClient& rest, std::string& error);
// Deletes the saved subscription; the id becomes -1. 0, or -1 with `error`.
int sr_delete_subscription(lenel_gateway_state& state, RestClient& rest, std::string& error);

}  // namespace lenel
