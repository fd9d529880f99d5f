#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "json.hpp"

namespace onguard_sim {

struct Session {
    std::string token;
    std::string user;  // the user name, or "oidc" for a token log-in
    std::string directory;
    std::string version;  // the protocol version of the log-in
    std::chrono::steady_clock::time_point last_used;
    std::int64_t created_ms = 0;
};

// Logged-in sessions; a session not used for the idle time is gone, as on a real server.
class Sessions {
  public:
    explicit Sessions(std::chrono::milliseconds idle_timeout);

    const Session& create(std::string user, std::string directory, std::string version);
    // The live session of a token, refreshed; nothing when the token is unknown or has expired
    // (an expired one is forgotten).
    Session* use(const std::string& token);
    bool remove(const std::string& token);
    // Ends one session (or every one when `token` is empty); how many ended.
    std::size_t expire(const std::string& token);
    std::size_t size();

    std::chrono::milliseconds idle_timeout() const { return idle_timeout_; }
    JsonPtr to_json();

  private:
    void forget_expired();
    std::string new_token();

    std::chrono::milliseconds idle_timeout_;
    std::map<std::string, Session> sessions_;
    std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace onguard_sim
