// The gateway device's lifecycle behind the module's records: init builds the state, its REST client and the
// acknowledgement side; destroy saves the state file and takes everything down in order.
#pragma once

#include <memory>

#include "lenel_state.hpp"

namespace lenel {

// A ready gateway, or null after logging why not.
std::unique_ptr<lenel_gateway_state> gateway_init(zarn_variable* attrs);
// Asks the loop and the acknowledgement thread to end; returns at once.
void gateway_stop(lenel_gateway_state& state) noexcept;
// Saves the state file, ends the acknowledgement thread, then frees the state.
void gateway_destroy(std::unique_ptr<lenel_gateway_state> state);

}  // namespace lenel
