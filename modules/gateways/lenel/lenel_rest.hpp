// The basic OpenAccess requests' texts and replies: the log-in body, the server's version and directories,
// the log-in and session replies, and the header values a request may carry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lenel_reply.hpp"
#include "lenel_state.hpp"

namespace lenel {

// A header value, or nothing when it is absent or would break the header (CR or LF in it).
std::optional<std::string> header_value(const std::optional<std::string>& value);

// The header lists of the OpenAccess requests (those that send none have no list).
enum class HeaderSet {
    login,         // Application-Id, Content-Type: application/json
    session,       // Application-Id, Session-Token (session and subscription checks)
    session_json,  // Application-Id, Session-Token, Content-Type: application/json (everything else)
};
// The header lines, or nothing when the set needs a session token and there is no usable one.
std::optional<std::vector<std::string>> request_headers(HeaderSet set,
                                                        const std::optional<std::string>& token);

// The log-in body chosen by the protocol version ("2.0" with OIDC token and directory; else user, password
// and directory), texts JSON-escaped; nothing when the settings cannot log in ("Failed with authentication
// data.").
std::optional<std::string> authentication_body(const GatewaySettings& settings, const char* password);

// "version" of the version reply.
Result<std::string> parse_version_reply(const Reply& reply);
// The "DIRECTORIES" text of the directories reply: [{"id":...,"name":...},...].
Result<std::string> parse_directories_reply(const Reply& reply);
// The session token of a log-in reply (its "warning" is logged).
Result<std::string> parse_authentication_reply(const Reply& reply);
// What the log may show of a session token: its first characters (at most 4, at most a quarter of it) and
// "...", enough to tell tokens apart, too little to use one.
std::string token_prefix(const std::string& token);
// The session check: 0 valid, 1 no valid session (401: logged, the caller drops its token), -1 failure with
// `error` set.
int session_check_result(long status, const std::string& token, std::string& error);

}  // namespace lenel
