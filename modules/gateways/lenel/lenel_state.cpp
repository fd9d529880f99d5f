// Configuration of a gateway device: attributes, password, mapping tables and the state file that carries the
// session, the subscription and the newest event time across restarts.
#include "lenel_state.hpp"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "lenel_ack.hpp"
#include "lenel_devices.hpp"
#include "lenel_events.hpp"
#include "zarn/logger.h"
#include "zarn/memory.h"
#include "zarn/utils.h"

namespace lenel {

namespace {

constexpr char kGeneral[] = "general";

// The attribute's text, or null.
const char* attribute(zarn_variable* attrs, const char* name) {
    return zarn_variable_find(attrs, name);
}

std::optional<std::string> optional_attribute(zarn_variable* attrs, const char* name) {
    const char* value = attribute(attrs, name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The leading decimal number of a text (atoll without its overflow), 0 when there is none.
long long leading_number(const char* text) {
    return text ? std::strtoll(text, nullptr, 10) : 0;
}

void upsert(zarn_category* general, const char* name, const std::string& value) {
    zarn_variable_upsert(general, _zarn_variable_new(name, value.c_str(), "", ZARN_POS));
}

// A new state file in memory: the category "general" with the three variables empty.
Config new_state_file() {
    Config config(zarn_config_new());
    if (!config) return nullptr;
    zarn_category* general = zarn_category_new(kGeneral, "", -1);
    if (!general) return nullptr;
    zarn_category_append(config.get(), general);
    for (const char* name : {"SESSION_TOKEN", "SUBSCRIPTION_ID", "TIME"})
        zarn_variable_append(general, _zarn_variable_new(name, "", "", ZARN_POS));
    return config;
}

}  // namespace

bool EventWindow::take(int64_t v) noexcept {
    if (last_event_time == saved_time) {
        last_event_time = v;
        return false;
    }
    if (catchup_end == 0) {
        if (v <= last_event_time) return false;
        catchup_end = last_event_time;
    }
    last_event_time = v;
    return true;
}

std::optional<std::string> decipher_password(const char* passwd, const std::string& objid) {
    const std::string text = passwd ? passwd : "";
    std::vector<unsigned char> decoded(text.size() + 1);
    const int n = zarn_base64decode(decoded.data(), text.c_str(), static_cast<int>(decoded.size()));
    if (n <= 0) {
        zarn_log(LOG_WARNING, "Incorrect password\n");
        return std::nullopt;
    }
    zarn_debug(10, "PASSWORD: '%s'\n", text.c_str());
    std::vector<unsigned char> plain(static_cast<size_t>(n) + 1, 0);
    if (do_crypt(decoded.data(), n, plain.data(), reinterpret_cast<const unsigned char*>(objid.data()),
                 static_cast<int>(objid.size()), 0) == -1) {
        zarn_log(LOG_NOTICE, "Could not understand password...\n");
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(plain.data()));
}

std::string state_file_path(const std::string& objid) {
    return std::string(zarn_spool_dir()) + "/.gateway_" + objid;
}

bool load_state_file(lenel_gateway_state& state) {
    const char* path = state.state_file_path.c_str();
    zarn_config* loaded = zarn_config_load2(path, "mod_lenelgw", 0);
    EventWindow& window = state.window;
    if (!loaded || loaded == ZARN_CONFIG_FILEINVALID) {
        zarn_log(LOG_NOTICE, "Creating default config file for lenel gateway: '%s'\n", path);
        state.state_file = new_state_file();
        window = EventWindow{};
        state.subscription_id = -1;
        std::lock_guard lock(state.session_mutex);
        state.session_token.reset();
        return state.state_file != nullptr;
    }
    state.state_file.reset(loaded);
    zarn_category* general = zarn_category_get(loaded, kGeneral, nullptr);
    const zarn_variable* vars = general ? zarn_category_first(general) : nullptr;
    const char* token = zarn_variable_find(vars, "SESSION_TOKEN");
    const char* time_text = zarn_variable_find(vars, "TIME");
    const char* subscription = zarn_variable_find(vars, "SUBSCRIPTION_ID");
    const char* missing = nullptr;
    if (!general) {
        zarn_log(LOG_ERROR, "Invalid config file '%s'", path);
        missing = "general";
    } else if (!token) {
        missing = "Failed to receive session token from config";
    } else if (!time_text) {
        missing = "Failed to receive timestamp from config";
    } else if (!subscription) {
        missing = "Failed to receive subscription id from config";
    }
    if (missing) {
        if (general) zarn_log(LOG_ERROR, "%s", missing);
        zarn_log(LOG_ERROR, "Failed to read data about previous session from config file\n");
        return false;
    }
    {
        std::lock_guard lock(state.session_mutex);
        state.session_token = token;
    }
    window = EventWindow{};
    window.saved_time = window.last_event_time = leading_number(time_text);
    state.subscription_id = static_cast<int32_t>(leading_number(subscription));
    if (zarn_debug_enabled(8, ZARN_MODULE, __FILE__)) {
        const time_t saved = static_cast<time_t>(window.saved_time);
        char saved_text[64] = "\n";
        if (!ctime_r(&saved, saved_text)) std::strcpy(saved_text, "\n");
        zarn_log(LOG_DEBUG, "Session token: %s\n", token);
        zarn_log(LOG_DEBUG, "Time: %lld, %s", static_cast<long long>(window.saved_time), saved_text);
        zarn_log(LOG_DEBUG, "Subscription id: %d\n", state.subscription_id);
    }
    return true;
}

namespace {

// Upserts SESSION_TOKEN when a token is held, then what `more` adds, and writes the file (lock held).
template <typename Fn>
void write_state_file(lenel_gateway_state& state, Fn&& more) {
    std::lock_guard file_lock(state.state_file_mutex);
    zarn_category* general =
        state.state_file ? zarn_category_get(state.state_file.get(), kGeneral, nullptr) : nullptr;
    if (!general) {
        zarn_log(LOG_ERROR, "Cannot get general category\n");
        return;
    }
    more(general);
    {
        std::lock_guard lock(state.session_mutex);
        if (state.session_token) upsert(general, "SESSION_TOKEN", *state.session_token);
    }
    if (zarn_config_text_file_save(state.state_file_path.c_str(), state.state_file.get(), "Corvane lenel") ==
        -1)
        zarn_log(LOG_ERROR, "Cannot write config file '%s'\n", state.state_file_path.c_str());
}

}  // namespace

void save_state_file(lenel_gateway_state& state) {
    const std::string subscription = std::to_string(state.subscription_id);
    const std::string time = std::to_string(state.window.time_to_save());
    write_state_file(state, [&](zarn_category* general) {
        upsert(general, "SUBSCRIPTION_ID", subscription);
        upsert(general, "TIME", time);
    });
}

void save_session_token(lenel_gateway_state& state) {
    write_state_file(state, [](zarn_category*) {});
}

std::unique_ptr<lenel_gateway_state> init_gateway_state(zarn_variable* attrs) {
    static constexpr const char* kRequired[] = {
        "OBJID",
        "DEVIP",
        "HTTP_PORT",
        "LENEL_SCHEME",
        "LENEL_DIRECTORY",
        "LENEL_PROTO_VERSION",
        "LENEL_MAPPED_DEVICES",
        "LENEL_SUBSCRIBED_EVENTS",
    };
    for (const char* name : kRequired) {
        if (!attribute(attrs, name)) {
            zarn_log(LOG_ERROR, "No '%s' attribute\n", name);
            return nullptr;
        }
    }
    auto state = std::make_unique<lenel_gateway_state>();
    GatewaySettings& s = state->settings;
    s.objid = attribute(attrs, "OBJID");
    s.host = attribute(attrs, "DEVIP");
    s.port = attribute(attrs, "HTTP_PORT");
    s.user = optional_attribute(attrs, "USRNAME");
    s.directory = attribute(attrs, "LENEL_DIRECTORY");
    s.proto_version = attribute(attrs, "LENEL_PROTO_VERSION");
    s.scheme = attribute(attrs, "LENEL_SCHEME");
    s.oidc_token = optional_attribute(attrs, "LENEL_OIDC_TOKEN");

    state->realm.reset(zarn_get_realm(s.objid.c_str()));
    if (!state->realm) {
        zarn_log(LOG_WARNING, "REALM attribute for '%s' not found\n", s.objid.c_str());
        state->realm.reset(zarn_get_realm(nullptr));
        if (!state->realm) {
            zarn_log(LOG_ERROR, "Global REALM attribute not found\n");
            return nullptr;
        }
    }

    auto password = decipher_password(attribute(attrs, "PASSWD"), s.objid);
    if (!password) return nullptr;
    state->password = std::move(*password);

    if (fill_events(*state, attribute(attrs, "LENEL_SUBSCRIBED_EVENTS")) == -1) {
        zarn_log(LOG_ERROR, "Failed to fill events from config to hash table\n");
        return nullptr;
    }
    if (fill_devices(*state, attribute(attrs, "LENEL_MAPPED_DEVICES")) == -1) {
        zarn_log(LOG_ERROR, "Failed to fill devices from config to hash table\n");
        return nullptr;
    }

    state->state_file_path = state_file_path(s.objid);
    if (!load_state_file(*state)) return nullptr;
    state->verbose_from_options();
    state->ack_queue = new_ack_queue();
    if (!state->ack_queue) {
        zarn_log(LOG_ERROR, "Failed to create queue for acknowledment to lenel\n");
        return nullptr;
    }
    return state;
}

int gateway_control(lenel_gateway_state& state, const zarn_control_msg* msg, char** error) {
    if (state.apply_verbose(msg)) return 0;
    if (msg && msg->type == ZARN_CONTROL_ACKNOWLEDGE) {
        // The result is 0 also when the queue refuses the entry: the refusal is logged and a later poll of
        // the host's list offers the entry again.
        zarn_json* entry = msg->data ? *static_cast<zarn_json* const*>(msg->data) : nullptr;
        // The acknowledgement thread gets a copy of its own: the caller's value is not ours to share between
        // threads (JSON values, their reference counts included, are not thread-safe).
        Json copy(entry ? zarn_json_deep_copy(entry) : nullptr);
        enqueue_ack_entry(state.ack_queue.get(), copy.get());
        return 0;
    }
    zarn_log(LOG_ERROR, "Unsupported type of message\n");
    if (error) *error = __zarn_strdup("Unsupported type of message", ZARN_POS);
    return -1;
}

}  // namespace lenel
