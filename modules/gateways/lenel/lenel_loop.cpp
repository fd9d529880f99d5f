#include "lenel_loop.hpp"

#include <fcntl.h>

#include <chrono>
#include <optional>

#include "lenel_bridge.hpp"
#include "lenel_logged.hpp"
#include "lenel_rest.hpp"
#include "lenel_session.hpp"
#include "lenel_signalr.hpp"
#include "zarn/logger.h"
#include "zarn/memory.h"
#include "zarn/utils.h"

namespace lenel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr int kWaitMs = 500;
// The subscription's binding to the connection is renewed before OnGuard lets it lapse.
constexpr seconds kRenewal{518400};

// Logs a set-up step's failure and the set-up's own line.
int setup_failed(const char* format, const std::string& error) {
    zarn_log(LOG_ERROR, format, error.c_str());
    zarn_log(LOG_ERROR, "Failed to continue session and create new subscription\n");
    return -1;
}

// The logged-events fetcher: GETs with this session's headers.
int fetch_logged_events(lenel_gateway_state& state, RestClient& rest) {
    auto headers = request_headers(HeaderSet::session_json, session_token(state));
    return get_logged_events(state, rest.fetcher(headers.value_or(std::vector<std::string>{})));
}

// A new run starts its catch-up window where the previous run's saved time ended.
void rearm_window(EventWindow& window) {
    const int64_t saved = window.time_to_save();
    window = EventWindow{};
    window.saved_time = window.last_event_time = saved;
}

}  // namespace

int continue_session(lenel_gateway_state& state, RestClient& rest) {
    std::string error;
    int valid = is_session_valid(state, rest, error);
    if (valid == -1) return setup_failed("Failed to check session status: %s\n", error);
    if (valid == 1 && authentication(state, rest, error) == -1)
        return setup_failed("Error in authentication: %s\n", error);

    valid = is_sr_subscription_valid(state, rest, error);
    if (valid == -1) return setup_failed("Failed to check subscription status: %s\n", error);
    if (valid == 0 && sr_delete_subscription(state, rest, error) == -1)
        return setup_failed("Failed to delete subscription: %s\n", error);

    save_state_file(state);

    if (sr_negotiate(state, rest, error) == -1) return setup_failed("Failed to negotiate: %s\n", error);
    // A connection of an earlier run goes before the new one is stored.
    state.websocket.reset();
    state.websocket = sr_connect(state, error);
    if (!state.websocket) return setup_failed("Error in connection to websocket: %s\n", error);
    if (zarn_fd_set_flags(zarn_websocket_fd(state.websocket.get()), O_NONBLOCK) != 0) {
        zarn_log(LOG_ERROR, "Failed to set websocket non block\n");
        zarn_log(LOG_ERROR, "Failed to continue session and create new subscription\n");
        return -1;
    }
    if (sr_start(state, rest, error) == -1)
        return setup_failed("Failed to start SignalR connection: %s\n", error);
    if (sr_create_subscription(state, rest, error) == -1)
        return setup_failed("Failed to subscribe to events: %s\n", error);

    save_state_file(state);

    if (sr_modify_subscription(state, error) == -1)
        return setup_failed("Failed to modify events subscription: %s\n", error);
    if (zarn_debug_enabled(1, ZARN_MODULE, __FILE__))
        zarn_log(LOG_DEBUG, "SESSION_TOKEN: [%s]\n", session_token(state).value_or(std::string()).c_str());
    return 0;
}

int gateway_loop(lenel_gateway_state& state, zarn_deliver_fn deliver, void* deliver_data) {
    if (!state.rest) return -1;
    RestClient& rest = *state.rest;
    rearm_window(state.window);
    // A stop that came before the loop started needs no session.
    if (state.stopping()) return 0;
    if (continue_session(state, rest) == -1) return -1;

    EventWindow& window = state.window;
    const seconds connection_timeout{state.connection_timeout};
    Clock::time_point save_time = Clock::now();
    Clock::time_point modify_time = save_time;
    Clock::time_point input_time = save_time;
    int32_t save_flag = 0;
    bool undated_warned = false;
    if (state.stopping()) return 0;
    bool catchup_pending = true;

    for (;;) {
        int waiting = zarn_websocket_wait_for_input(state.websocket.get(), kWaitMs);
        while (waiting > 0) {
            char* raw = nullptr;
            if (zarn_websocket_read_string(state.websocket.get(), &raw) == -1) {
                zarn_log(LOG_ERROR, "Failed to read from websocket\n");
                return -1;
            }
            HostText text(raw);
            if (state.verbose_on()) zarn_verbose("Read TEXT: %s\n", text.get());
            if (sr_parse_msg(state, text.get(), save_flag) == -1) {
                zarn_log(LOG_ERROR, "Failed to parse received msg\n");
                return -1;
            }
            if (catchup_pending && window.catchup_due()) {
                if (fetch_logged_events(state, rest) == -1) {
                    zarn_log(LOG_ERROR, "Failed to receive logged events\n");
                    return -1;
                }
                catchup_pending = false;
            }
            const Clock::time_point now = Clock::now();
            if (now - save_time >= seconds(1) && save_flag) {
                save_time = now;
                save_state_file(state);
                save_flag = 0;
            }
            input_time = now;
            // The stop flag and the renewal are looked at after every text, not only in quiet moments.
            if (state.stopping()) return 0;
            if (now - modify_time > kRenewal) break;
            waiting = zarn_websocket_wait_for_input(state.websocket.get(), kWaitMs);
        }

        const Clock::time_point now = Clock::now();
        const bool timed_out = now - input_time >= connection_timeout;
        const bool quiet_catchup = waiting <= 0 && now - save_time > seconds(2) && catchup_pending &&
                                   window.saved_time != 0 && window.catchup_end == 0;
        // With no live event to end the window, it ends a second after the last save on OnGuard's clock (the
        // host's may run ahead of it, and the end becomes the next run's start).
        const std::optional<int64_t> onguard_save_time =
            quiet_catchup ? rest.server_time(save_time) : std::nullopt;
        if (quiet_catchup && !onguard_save_time && !undated_warned) {
            zarn_log(LOG_WARNING, "OnGuard's replies carry no Date: the catch-up waits for live events\n");
            undated_warned = true;
        }
        if (onguard_save_time) {
            window.catchup_end = window.last_event_time = *onguard_save_time + 1;
            if (fetch_logged_events(state, rest) == -1) {
                zarn_log(LOG_ERROR, "Failed to receive logged events\n");
                return -1;
            }
            if (Clock::now() - input_time >= connection_timeout) {
                zarn_log(LOG_ERROR, "Broken websocket connection\n");
                return -1;
            }
            catchup_pending = false;
        } else if (waiting < 0 || (waiting == 0 && timed_out)) {
            zarn_log(LOG_ERROR, "Broken websocket connection\n");
            return -1;
        }

        if (Clock::now() - modify_time > kRenewal) {
            std::string error;
            if (sr_modify_subscription(state, error) == -1) {
                zarn_log(LOG_ERROR, "Failed to modify events subscription: %s\n", error.c_str());
                return -1;
            }
            modify_time = Clock::now();
        }
        if (deliver) deliver(nullptr, deliver_data);
        if (state.stopping()) return 0;
    }
}

}  // namespace lenel
