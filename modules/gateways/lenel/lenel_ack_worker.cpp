#include "lenel_ack_worker.hpp"

#include <pthread.h>

#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "lenel_rest.hpp"
#include "lenel_session.hpp"
#include "lenel_signalr.hpp"
#include "lenel_transport.hpp"
#include "zarn/api.h"
#include "zarn/logger.h"
#include "zarn/utils.h"

namespace lenel {

namespace {

using Clock = std::chrono::steady_clock;

bool has_versioned_address(const GatewaySettings& s) {
    return !s.scheme.empty() && !s.host.empty() && !s.port.empty() && !s.proto_version.empty();
}

std::string execute_method_url(const GatewaySettings& s) {
    return base_url(s) + kOpenAccess + "execute_method?version=" + zarn::common::url_encoded(s.proto_version);
}

// OnGuard no longer knows the token the request carried: log in again, unless another thread already did,
// and keep the new token in the state file.
void renew_session(lenel_gateway_state& state, const std::optional<std::string>& refused) {
    {
        std::lock_guard lock(state.session_mutex);
        if (state.session_token != refused) return;
        auto token = log_in(*state.rest, state.settings, state.password.c_str(), state.verbose_on());
        if (!token) {
            zarn_log(LOG_ERROR, "Error in authentication: %s\n", token.error.c_str());
            return;
        }
        state.session_token = std::move(*token.value);
    }
    save_session_token(state);
}

void thread_body(std::stop_token stop, lenel_gateway_state& state, std::chrono::milliseconds period) {
    pthread_setname_np(pthread_self(), "lenel_ack");
    auto stopping = [&] { return state.stopping() || stop.stop_requested(); };
    while (!stopping()) {
        acknowledge_polling(state);
        const auto polled = Clock::now();
        // Drain until the next poll is due; each drain waits a bounded time, so the stop flag is seen soon.
        while (!stopping() && Clock::now() - polled < period) acknowledge_event(state);
    }
    if (state.verbose_on()) zarn_verbose("Acknowledge thread was finished\n");
}

}  // namespace

std::chrono::milliseconds ack_poll_period(const char* attribute) {
    if (!attribute) return kAckPollPeriod;
    long long ms = 0;
    const char* end = attribute + std::strlen(attribute);
    auto [rest, ec] = std::from_chars(attribute, end, ms);
    if (ec != std::errc{} || rest != end || ms < 1 || ms > 3600000) {
        zarn_log(LOG_WARNING, "Ignoring %s '%s': not a number of milliseconds from 1 to 3600000\n",
                 kAckPollAttribute, attribute);
        return kAckPollPeriod;
    }
    return std::chrono::milliseconds(ms);
}

bool start_ack_thread(lenel_gateway_state& state, std::chrono::milliseconds poll_period) {
    if (!state.ack_queue || !state.rest) return false;
    try {
        state.ack_thread = std::jthread(thread_body, std::ref(state), poll_period);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void stop_ack_thread(lenel_gateway_state& state) {
    if (!state.ack_thread.joinable()) return;
    state.request_stop();
    state.ack_thread.request_stop();
    if (state.ack_queue) zarn_queue_wake(state.ack_queue.get());
    state.ack_thread.join();
}

void acknowledge_polling(lenel_gateway_state& state) {
    HostText guid(zarn_get_guid());
    const std::string path = poll_path(guid.get());
    char* reply = nullptr;
    long code = 0;
    const int sent = zarn_api_call(0, "auditlog-reader", path.c_str(), "", &reply, nullptr, &code, 0);
    HostText reply_text(reply);
    if (sent == 0) {
        zarn_log(LOG_ERROR, "Cannot send request to HTTP API'.\n");
        return;
    }
    const char* text = reply_text ? reply_text.get() : "";
    zarn_debug(10, "Path: %s, resp: %s, code: %d, r=%d\n", path.c_str(), text, static_cast<int>(code), sent);
    if (state.verbose_on()) zarn_verbose("Received message: %s\n", text);
    for (const Json& entry : poll_reply_entries(text, state.settings.objid))
        enqueue_ack_entry(state.ack_queue.get(), entry.get());
}

int acknowledge_event(lenel_gateway_state& state) {
    zarn_queue* queue = state.ack_queue.get();
    if (!queue) return 0;
    if (state.verbose_on())
        zarn_verbose("Elements in queue: %lu\n", static_cast<unsigned long>(zarn_queue_count(queue)));
    void* items[kAckBatch] = {};
    size_t count = kAckBatch;
    int wait = 1;
    if (zarn_queue_dequeue_all(queue, items, &count, &wait) == -1 || count == 0) return 0;
    process_ack_batch(items, count, [&](lenel_ack_event& item) { return generate_acknowledge(state, item); });
    return 0;
}

int generate_acknowledge(lenel_gateway_state& state, lenel_ack_event& item) {
    const GatewaySettings& s = state.settings;
    if (!has_versioned_address(s) || !state.rest) {
        zarn_log(LOG_ERROR, "Version/Scheme/Host/Port is invalid\n");
        return -1;
    }
    const std::string url = execute_method_url(s);
    const std::string body = ack_request_body(item);
    const bool verbose = state.verbose_on();
    if (verbose) {
        zarn_verbose("Request: '%s'\n", url.c_str());
        zarn_verbose("Getting json: '%s'\n", body.c_str());
    }
    std::optional<std::string> token;
    Result<Reply> reply;
    {
        // The token must not change under the request: the loop thread may log in again meanwhile.
        std::lock_guard lock(state.session_mutex);
        token = state.session_token;
        auto headers = request_headers(HeaderSet::session_json, token);
        if (!token || token->empty() || !headers) {
            zarn_log(LOG_ERROR, "Version/Scheme/Host/Port is invalid\n");
            return -1;
        }
        reply = state.rest->perform(Method::post, url, *headers, body);
    }
    if (!reply) {
        zarn_log(LOG_ERROR, "Error with request: %s\n", reply.error.c_str());
        return -1;
    }
    if (verbose) zarn_verbose("Response: %ld: '%s'\n", reply.value->status, reply.value->body.c_str());
    if (reply.value->status != 200) {
        zarn_log(LOG_ERROR, "Can't be acknowledged. Response code: %ld\n", reply.value->status);
        if (reply.value->status == 401) renew_session(state, token);
        return -1;
    }
    return push_ack_confirmation(s.objid, item, state.audit_push);
}

}  // namespace lenel
