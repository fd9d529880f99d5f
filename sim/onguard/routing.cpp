#include "http_types.hpp"

#include <cctype>

#include "json.hpp"

namespace onguard_sim {

namespace http = boost::beast::http;

Target split_target(std::string_view target) {
    Target out;
    auto question = target.find('?');
    out.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) out.query = parse_query(target.substr(question + 1));
    std::string lower = out.path;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind(kApiPrefix, 0) == 0) {
        out.route = lower.substr(kApiPrefix.size());
        while (!out.route.empty() && out.route.back() == '/') out.route.pop_back();
        const std::string_view subscriptions = "event_subscriptions/";
        if (out.route.rfind(subscriptions, 0) == 0) {
            out.item = out.route.substr(subscriptions.size());
            out.route = "event_subscriptions/id";
        }
    }
    return out;
}

RequestKind classify(const Target& target, http::verb method, bool& method_allowed) {
    struct Route {
        const char* route;
        http::verb method;
        RequestKind kind;
    };
    static const Route kRoutes[] = {
        {"version", http::verb::get, RequestKind::version},
        {"directories", http::verb::get, RequestKind::directories},
        {"authentication", http::verb::post, RequestKind::authentication},
        {"authentication", http::verb::delete_, RequestKind::logout},
        {"session", http::verb::get, RequestKind::session},
        {"instances", http::verb::get, RequestKind::instances},
        {"logged_events", http::verb::get, RequestKind::logged_events},
        {"event_subscriptions", http::verb::post, RequestKind::subscription_create},
        {"event_subscriptions", http::verb::get, RequestKind::subscription_get},
        {"event_subscriptions/id", http::verb::get, RequestKind::subscription_get},
        {"event_subscriptions/id", http::verb::delete_, RequestKind::subscription_delete},
        {"execute_method", http::verb::post, RequestKind::execute_method},
        {"eventbridge/negotiate", http::verb::get, RequestKind::negotiate},
        {"eventbridge/connect", http::verb::get, RequestKind::connect},
        {"eventbridge/reconnect", http::verb::get, RequestKind::connect},
        {"eventbridge/start", http::verb::get, RequestKind::start},
        {"eventbridge/abort", http::verb::post, RequestKind::abort},
        {"eventbridge/ping", http::verb::get, RequestKind::ping},
    };
    method_allowed = false;
    RequestKind found = RequestKind::other;
    for (const auto& route : kRoutes) {
        if (target.route != route.route) continue;
        if (method == route.method) {
            method_allowed = true;
            return route.kind;
        }
        found = route.kind;  // a known path asked with another method
    }
    return found;
}

Reply json_reply(unsigned status, std::string body, const char* content_type) {
    return Reply{status, std::move(body), std::string(content_type)};
}

Reply error_reply(unsigned status, std::string_view code, std::string_view message) {
    return Reply{status, error_body(code, message), std::string(kJson)};
}

std::string_view header(const Request& request, std::string_view name) {
    auto it = request.find(boost::beast::string_view(name.data(), name.size()));
    if (it == request.end()) return {};
    return {it->value().data(), it->value().size()};
}

}  // namespace onguard_sim
