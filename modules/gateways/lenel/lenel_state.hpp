// The gateway's device state: its settings, the session it keeps across restarts (the state file), the
// mapping tables, and the window of OnGuard event times that decides which events are new.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lenel_contexts.hpp"
#include "lenel_handles.hpp"
#include "zarn/ao2.h"
#include "zarn/audit.h"
#include "zarn/config.h"
#include "zarn/cxx/boundary.hpp"
#include "zarn/device.h"

namespace lenel {

class RestClient;

// Stores an audit entry (the audit log; tests capture instead).
using AuditPushFn = int (*)(zarn_auditentry*);

// The times of OnGuard events (seconds since 1970) that decide what is new. Only the loop thread touches them
// (and destroy, after the loop has ended).
struct EventWindow {
    int64_t last_event_time = 0;  // newest event taken in
    int64_t catchup_end = 0;      // 0 until the window of missed events is fixed
    int64_t saved_time = 0;       // TIME of the state file at start, 0 when there was none
    // The missed events from saved_time to catchup_end have all been fetched.
    bool catchup_fetched = false;

    // The event rule for an event at time v: true when the event is to be translated. The first event after a
    // start only moves last_event_time; the next newer one fixes the catch-up end.
    bool take(int64_t v) noexcept;
    // The catch-up still has to run: its window is fixed and there is a saved time to start from.
    bool catchup_due() const noexcept { return !catchup_fetched && catchup_end != 0 && saved_time != 0; }
    // The TIME to write: the newest event time once nothing before it can be lost, else the saved time. With
    // no saved time (a first run) there is nothing to catch up.
    int64_t time_to_save() const noexcept {
        const bool settled = catchup_end != 0 && (saved_time == 0 || catchup_fetched);
        return settled ? last_event_time : saved_time;
    }
};

// The texts of the device's attributes (or of a probe's arguments).
struct GatewaySettings {
    std::string objid;
    std::string host;
    std::string port;
    std::string scheme;
    std::string directory;
    std::string proto_version;
    std::optional<std::string> user;
    std::optional<std::string> oidc_token;
    std::optional<std::string> probe_timestamp;  // a probe's "timestamp" argument only
};

}  // namespace lenel

// One configured gateway. `stop` and `verbose` (DeviceFlags) are written by other host threads while the loop
// and the acknowledgement thread read them; the session token is shared by those two threads under
// session_mutex; everything else belongs to the loop thread after init.
struct lenel_gateway_state : zarn::cxx::DeviceFlags {
    lenel::GatewaySettings settings;
    std::string password;  // deciphered

    std::mutex session_mutex;  // guards session_token (and, with the REST client, the POST handle)
    std::optional<std::string> session_token;

    std::optional<std::string> signalr_version;   // from the negotiation
    std::optional<std::string> connection_token;  // URL-encoded, from the negotiation
    int64_t connection_timeout = 0;               // seconds, from the negotiation
    int32_t subscription_id = -1;                 // -1: none
    lenel::Websocket websocket;                   // the event bridge; only the loop thread uses it

    lenel::Ao2Ref<ao2_container> mapped_devices;  // null when the attribute held an empty object
    lenel::Ao2Ref<ao2_container> mapped_events;

    zarn_device_stats stats{};  // never written: stays zero
    lenel::EventWindow window;
    lenel::ContextOwners context_owners;  // translation's, on the loop thread

    std::string state_file_path;
    std::mutex
        state_file_mutex;  // the state file object and its writing, shared with the acknowledgement side
    lenel::Config state_file;
    lenel::HostText realm;

    lenel::AuditPushFn audit_push = zarn_auditlog_push;

    // The OpenAccess client (GET and POST handles, each behind its own lock), shared by the loop thread and
    // the acknowledgement thread.
    std::shared_ptr<lenel::RestClient> rest;

    // Acknowledgements waiting to be sent: filled by control (type 2) and the host's list, drained by the
    // acknowledgement thread, which must have ended before the queue goes.
    lenel::Queue ack_queue;

    // The acknowledgement thread. Last, so that it has ended before anything it uses goes.
    std::jthread ack_thread;

    lenel_gateway_state() = default;
    lenel_gateway_state(const lenel_gateway_state&) = delete;
    lenel_gateway_state& operator=(const lenel_gateway_state&) = delete;
    ~lenel_gateway_state() {
        // The tables go first: their records' destructors are the module's own code.
        mapped_devices.reset();
        mapped_events.reset();
    }
};

namespace lenel {

// Reads the attributes, deciphers the password, fills the mapping tables and loads (or starts) the state
// file. Null after logging why the configuration cannot be used.
std::unique_ptr<lenel_gateway_state> init_gateway_state(zarn_variable* attrs);

// A device's control message: type 1 sets the verbose flag, type 2 queues an operator's acknowledgement (a
// pointer to the entry's JSON); any other type is refused with a host-allocated `error`. 0 or -1.
int gateway_control(lenel_gateway_state& state, const zarn_control_msg* msg, char** error);

// The state file "<spool>/.gateway_<OBJID>".
std::string state_file_path(const std::string& objid);
// Loads the state file into the state, or starts a new one in memory when there is none (or it is unusable).
// False after logging when a file loads but lacks one of its variables.
bool load_state_file(lenel_gateway_state& state);
// Writes SUBSCRIPTION_ID, SESSION_TOKEN (when one is held) and TIME; failures are logged. Loop thread (and
// destroy) only: it reads the event window.
void save_state_file(lenel_gateway_state& state);
// Writes the state file with the session token now held, the other variables as last saved: for a log-in
// made outside the loop thread.
void save_session_token(lenel_gateway_state& state);

// The deciphered PASSWD attribute (RC4 keyed by the object id over the base64-decoded text), or nothing after
// logging.
std::optional<std::string> decipher_password(const char* passwd, const std::string& objid);

}  // namespace lenel

extern "C" {
// RC4 through OpenSSL's EVP interface (legacy provider in a private library context). direction 0 deciphers,
// 1 enciphers; output receives length bytes. 0 or -1 (logged).
int do_crypt(const unsigned char* input, int length, unsigned char* output, const unsigned char* key,
             int key_length, int direction);
}
