#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"

namespace isapi_sim {

// HTTP Basic and Digest (MD5, qop=auth; RFC 7616 and RFC 2617) for the ISAPI paths.
class Authenticator {
  public:
    Authenticator(AuthMode mode, std::string user, std::string password, std::string realm);

    struct Verdict {
        bool allowed = false;
        bool stale = false;  // a correct digest for a nonce we no longer know
    };

    // Checks a request's Authorization header (empty when absent).
    Verdict check(std::string_view method, std::string_view target, std::string_view authorization);

    // WWW-Authenticate values for a 401, most secure first.
    std::vector<std::string> challenges(bool stale);

    bool enabled() const { return mode_ != AuthMode::none; }

  private:
    bool check_basic(std::string_view credentials) const;
    Verdict check_digest(std::string_view method, std::string_view target, std::string_view params) const;
    std::string issue_nonce();

    AuthMode mode_;
    std::string user_;
    std::string password_;
    std::string realm_;
    std::string opaque_;
    std::deque<std::string> nonces_;  // issued, newest last; bounded
};

std::string md5_hex(std::string_view text);
std::optional<std::string> base64_decode(std::string_view text);

// Parses the comma-separated name=value list of a Digest header; names are lower-cased.
std::map<std::string, std::string> parse_auth_params(std::string_view text);

}  // namespace isapi_sim
