// The gateway's loop: brings the session and the subscription into a usable state, reads the event bridge,
// catches up once on what OnGuard logged while the gateway was away, keeps the state file current and renews
// the subscription's binding every six days.
#pragma once

#include "lenel_state.hpp"
#include "lenel_transport.hpp"

namespace lenel {

// Session check (log-in when needed), old subscription deleted, negotiate, connect, start, new subscription,
// ModifySubscription; the state file is saved before the negotiation and after the subscription. 0, or -1
// after logging.
int continue_session(lenel_gateway_state& state, RestClient& rest);

// Runs until the stop flag is set (0) or something fails (-1, logged). May run again on the same state: each
// run fixes and fetches its own catch-up window, starting from the time the previous run saved.
int gateway_loop(lenel_gateway_state& state, zarn_deliver_fn deliver, void* deliver_data);

}  // namespace lenel
