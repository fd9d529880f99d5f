#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "faults.hpp"
#include "query.hpp"

namespace onguard_sim {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

inline constexpr std::string_view kApiPrefix = "/api/access/onguard/openaccess/";
inline constexpr const char* kJson = "application/json";
// What ASP.NET SignalR writes on its JSON replies.
inline constexpr const char* kSignalrJson = "application/json; charset=UTF-8";

// An answer before it is written: status, body and content type (none: no header).
struct Reply {
    unsigned status = 200;
    std::string body;
    std::optional<std::string> content_type = std::string(kJson);
};

// A request target split up: the path below the OpenAccess prefix in lower case (routes do not
// care about case, as on IIS), the id of event_subscriptions/ID, and the decoded query.
struct Target {
    std::string path;   // the whole path as sent
    std::string route;  // below the prefix, lower case; empty when outside it
    std::string item;   // "17" of event_subscriptions/17
    Query query;
};

Target split_target(std::string_view target);
RequestKind classify(const Target& target, boost::beast::http::verb method, bool& method_allowed);

Reply json_reply(unsigned status, std::string body, const char* content_type = kJson);
Reply error_reply(unsigned status, std::string_view code, std::string_view message);

std::string_view header(const Request& request, std::string_view name);

}  // namespace onguard_sim
