// The basic OpenAccess requests over the REST client: the server's version and directories, the log-in and
// the session check. The probe calls them with its own settings; the loop with the gateway's state.
#pragma once

#include <string>

#include "lenel_state.hpp"
#include "lenel_transport.hpp"

namespace lenel {

inline constexpr char kOpenAccess[] = "/api/access/onguard/openaccess/";

// "version" of the server (always asked with version=1.0).
Result<std::string> get_version(RestClient& rest, const GatewaySettings& settings, bool verbose);
// The "DIRECTORIES" text: [{"id":...,"name":...},...].
Result<std::string> get_directory(RestClient& rest, const GatewaySettings& settings, bool verbose);
// Logs in (user and password, or with protocol 2.0 an OIDC token): the new session token.
Result<std::string> log_in(RestClient& rest, const GatewaySettings& settings, const char* password,
                           bool verbose);

// Logs the gateway in and keeps the new token in the state. 0, or -1 with `error` set.
int authentication(lenel_gateway_state& state, RestClient& rest, std::string& error);
// 0: the saved session is valid; 1: there is none (no token, or 401: the token is dropped); -1: failure with
// `error` set.
int is_session_valid(lenel_gateway_state& state, RestClient& rest, std::string& error);

// The session token, read under the state's lock.
std::optional<std::string> session_token(lenel_gateway_state& state);

}  // namespace lenel
