#include "sessions.hpp"

#include <cstdio>

#include "timestamps.hpp"

namespace onguard_sim {

Sessions::Sessions(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

std::string Sessions::new_token() {
    for (;;) {
        char text[33];
        std::snprintf(text, sizeof text, "%016llX%016llX", static_cast<unsigned long long>(random_()),
                      static_cast<unsigned long long>(random_()));
        if (!sessions_.count(text)) return text;
    }
}

const Session& Sessions::create(std::string user, std::string directory, std::string version) {
    forget_expired();
    Session session;
    session.token = new_token();
    session.user = std::move(user);
    session.directory = std::move(directory);
    session.version = std::move(version);
    session.last_used = std::chrono::steady_clock::now();
    session.created_ms = now_ms();
    auto [it, inserted] = sessions_.emplace(session.token, std::move(session));
    return it->second;
}

Session* Sessions::use(const std::string& token) {
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    if (now - it->second.last_used >= idle_timeout_) {
        sessions_.erase(it);
        return nullptr;
    }
    it->second.last_used = now;
    return &it->second;
}

bool Sessions::remove(const std::string& token) {
    return sessions_.erase(token) > 0;
}

std::size_t Sessions::expire(const std::string& token) {
    if (!token.empty()) return sessions_.erase(token);
    std::size_t count = sessions_.size();
    sessions_.clear();
    return count;
}

void Sessions::forget_expired() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(sessions_,
                  [&](const auto& entry) { return now - entry.second.last_used >= idle_timeout_; });
}

std::size_t Sessions::size() {
    forget_expired();
    return sessions_.size();
}

JsonPtr Sessions::to_json() {
    forget_expired();
    const auto now = std::chrono::steady_clock::now();
    JsonPtr list = json_own(json_array());
    for (const auto& [token, session] : sessions_) {
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - session.last_used);
        json_t* entry = json_object();
        json_object_set_new(entry, "session_token", json_string(token.c_str()));
        json_object_set_new(entry, "user", json_string(session.user.c_str()));
        json_object_set_new(entry, "directory_id", json_string(session.directory.c_str()));
        json_object_set_new(entry, "version", json_string(session.version.c_str()));
        json_object_set_new(entry, "idle_ms", json_integer(idle.count()));
        json_object_set_new(entry, "expires_in_ms", json_integer((idle_timeout_ - idle).count()));
        json_array_append_new(list.get(), entry);
    }
    return list;
}

}  // namespace onguard_sim
