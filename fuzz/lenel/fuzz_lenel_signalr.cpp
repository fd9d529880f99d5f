// Arbitrary websocket texts through the message parser and the event rule (with translation of taken events),
// and the same bytes as a negotiate and a start reply and as a Date header.
#include <cstdint>
#include <string>

#include "lenel_clock.hpp"
#include "lenel_fuzz_state.hpp"
#include "lenel_signalr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lenel_gateway_state& state = lenel_fuzz::state();
    // The window starts open now and then, so that events are taken and translated.
    state.window = lenel::EventWindow{};
    state.window.saved_time = 1000;
    state.window.last_event_time = (size % 2) ? 1001 : 1000;
    const std::string text(reinterpret_cast<const char*>(data), size);
    int32_t save = 0;
    lenel::sr_parse_msg(state, text.c_str(), save);
    const lenel::Reply reply{200, std::string("application/json"), text};
    lenel::parse_negotiate_reply(reply);
    lenel::check_start_reply(reply);
    lenel::parse_subscription_reply(reply);
    lenel::parse_http_date(text.c_str());
    return 0;
}
