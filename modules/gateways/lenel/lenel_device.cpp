#include "lenel_device.hpp"

#include "lenel_ack_worker.hpp"
#include "lenel_transport.hpp"
#include "zarn/logger.h"

namespace lenel {

namespace {

// --- Acknowledgement thread: started once the state is complete, ended before the state goes. ----------
bool start_acknowledgements(lenel_gateway_state& state, zarn_variable* attrs) {
    return start_ack_thread(state, ack_poll_period(zarn_variable_find(attrs, kAckPollAttribute)));
}
void stop_acknowledgements(lenel_gateway_state& state) {
    stop_ack_thread(state);
}
// ----------------------------------------------------------------------------------------------------------

}  // namespace

std::unique_ptr<lenel_gateway_state> gateway_init(zarn_variable* attrs) {
    auto state = init_gateway_state(attrs);
    if (!state) return nullptr;
    state->rest = std::make_shared<RestClient>();
    if (!start_acknowledgements(*state, attrs)) {
        zarn_log(LOG_ERROR, "Failed to create thread for acknowledment to lenel\n");
        return nullptr;
    }
    return state;
}

void gateway_stop(lenel_gateway_state& state) noexcept {
    state.request_stop();
}

void gateway_destroy(std::unique_ptr<lenel_gateway_state> state) {
    if (!state) return;
    save_state_file(*state);
    // The host has stopped the loop; the acknowledgement thread ends on the same flag.
    state->request_stop();
    stop_acknowledgements(*state);
    state.reset();
}

}  // namespace lenel
