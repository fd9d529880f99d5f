#include "lenel_session.hpp"

#include "lenel_rest.hpp"
#include "lenel_signalr.hpp"
#include "zarn/logger.h"

namespace lenel {

namespace {

constexpr char kInvalid[] = "Version/Scheme/Host/Port is invalid";

bool has_address(const GatewaySettings& s) {
    return !s.scheme.empty() && !s.host.empty() && !s.port.empty();
}
bool has_versioned_address(const GatewaySettings& s) {
    return has_address(s) && !s.proto_version.empty();
}

// "base/api/access/onguard/openaccess/<path>?version=<v>".
std::string request_url(const GatewaySettings& s, const char* path, const std::string& version) {
    return base_url(s) + kOpenAccess + path + "?version=" + zarn::common::url_encoded(version);
}

// How a request's own lines are written: as debug lines (level 10), or as verbose lines while the device's
// verbose flag is set.
enum class Trace { debug, verbose };

void trace_request(Trace how, bool verbose, const std::string& url) {
    if (how == Trace::debug)
        zarn_debug(10, "Request: '%s'\n", url.c_str());
    else if (verbose)
        zarn_verbose("Request: '%s'\n", url.c_str());
}

void trace_reply(Trace how, bool verbose, const Reply& reply) {
    if (how == Trace::debug)
        zarn_debug(10, "Response: %ld: '%s'\n", reply.status, reply.body.c_str());
    else if (verbose)
        zarn_verbose("Response: %ld: '%s'\n", reply.status, reply.body.c_str());
}

}  // namespace

std::optional<std::string> session_token(lenel_gateway_state& state) {
    std::lock_guard lock(state.session_mutex);
    return state.session_token;
}

Result<std::string> get_version(RestClient& rest, const GatewaySettings& s, bool verbose) {
    using R = Result<std::string>;
    if (!has_address(s)) return R::fail("Scheme/Host/Port is invalid");
    const std::string url = request_url(s, "version", "1.0");
    trace_request(Trace::debug, verbose, url);
    auto reply = rest.perform(Method::get, url, {});
    if (!reply) return R::fail(reply.error);
    trace_reply(Trace::debug, verbose, *reply.value);
    auto version = parse_version_reply(*reply.value);
    if (version && verbose) zarn_verbose("Lenel version number: %s\n", version.value->c_str());
    return version;
}

Result<std::string> get_directory(RestClient& rest, const GatewaySettings& s, bool verbose) {
    using R = Result<std::string>;
    if (!has_versioned_address(s)) return R::fail(kInvalid);
    const std::string url = request_url(s, "directories", s.proto_version);
    trace_request(Trace::debug, verbose, url);
    auto reply = rest.perform(Method::get, url, {});
    if (!reply) return R::fail(reply.error);
    trace_reply(Trace::verbose, verbose, *reply.value);
    auto directories = parse_directories_reply(*reply.value);
    if (directories && verbose) zarn_verbose("Directories: %s\n", directories.value->c_str());
    return directories;
}

Result<std::string> log_in(RestClient& rest, const GatewaySettings& s, const char* password, bool verbose) {
    using R = Result<std::string>;
    if (!has_versioned_address(s)) return R::fail(kInvalid);
    auto body = authentication_body(s, password);
    if (!body) return R::fail("Failed with authentication data.");
    const std::string url = request_url(s, "authentication", s.proto_version);
    zarn_debug(10, "Request: '%s'\n", url.c_str());
    zarn_debug(10, "Getting json: '%s'\n", body->c_str());
    auto reply = rest.perform(Method::post, url, *request_headers(HeaderSet::login, std::nullopt), *body);
    if (!reply) return R::fail(reply.error);
    if (verbose) zarn_verbose("Response: %ld: '%s'\n", reply.value->status, reply.value->body.c_str());
    auto token = parse_authentication_reply(*reply.value);
    // A token that cannot go into a header is no token.
    if (token && !header_value(token.value))
        return R::fail("The authentication session token wasn't returned");
    if (token && verbose) zarn_verbose("Session token: %s\n", token.value->c_str());
    return token;
}

int authentication(lenel_gateway_state& state, RestClient& rest, std::string& error) {
    auto token = log_in(rest, state.settings, state.password.c_str(), state.verbose_on());
    if (!token) {
        error = token.error;
        return -1;
    }
    std::lock_guard lock(state.session_mutex);
    state.session_token = std::move(*token.value);
    return 0;
}

int is_session_valid(lenel_gateway_state& state, RestClient& rest, std::string& error) {
    const GatewaySettings& s = state.settings;
    if (!has_versioned_address(s)) {
        error = kInvalid;
        return -1;
    }
    const auto token = session_token(state);
    auto headers = request_headers(HeaderSet::session, token);
    if (!token || token->empty() || !headers) {
        zarn_log(LOG_WARNING, "Session token is empty\n");
        return 1;
    }
    const bool verbose = state.verbose_on();
    const std::string url = request_url(s, "session", s.proto_version);
    trace_request(Trace::verbose, verbose, url);
    auto reply = rest.perform(Method::get, url, *headers);
    if (!reply) {
        error = reply.error;
        return -1;
    }
    trace_reply(Trace::verbose, verbose, *reply.value);
    const int result = session_check_result(reply.value->status, *token, error);
    if (result == 1) {
        std::lock_guard lock(state.session_mutex);
        // Another thread may have logged in meanwhile: only the token found invalid goes.
        if (state.session_token == token) state.session_token.reset();
    }
    return result;
}

}  // namespace lenel
