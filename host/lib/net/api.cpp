// The host HTTP API's service registry, request dispatch and zarn_api_call.
#include "net/api.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zarn/api.h"
#include "zarn/cxx/json_text.hpp"
#include "zarn/logger.h"
#include "zarn/memory.h"
#include "zarn/uri.h"

namespace zarn::api {

namespace {

struct Registry {
    std::mutex mutex;  // guards services
    std::map<std::string, std::shared_ptr<const Handler>, std::less<>> services;
};

Registry& registry() {
    static Registry* r = [] {
        auto* created = new Registry;  // outlives exit: a device thread may still call in
        created->services.emplace("auditlog-reader", std::make_shared<const Handler>(auditlog_reader));
        return created;
    }();
    return *r;
}

std::shared_ptr<const Handler> find_service(std::string_view name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.services.find(name);
    return it == r.services.end() ? nullptr : it->second;
}

std::string decoded(std::string_view text) {
    std::string out(text);
    zarn_uri_decode(out.data(), zarn_uri_http_legacy);  // decoding never lengthens the text
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// "a=1&b=x%20y" into decoded pairs; empty items are skipped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(decoded(item), std::string());
        else
            out.emplace_back(decoded(item.substr(0, eq)), decoded(item.substr(eq + 1)));
    }
    return out;
}

Response route(std::string_view method, std::string_view target, std::string_view body) {
    if (target.size() > kMaxTargetBytes) return error_response(414, "request target too long");
    if (body.size() > kMaxBodyBytes) return error_response(413, "request body too large");
    constexpr std::string_view prefix = "/api/";
    if (target.substr(0, prefix.size()) != prefix) return error_response(404, "no such service");
    std::string_view rest = target.substr(prefix.size());
    const size_t question = rest.find('?');
    std::string_view query =
        question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    rest = rest.substr(0, question);
    const size_t slash = rest.find('/');
    std::string_view service = rest.substr(0, slash);
    auto handler = find_service(service);
    if (!handler) return error_response(404, "no such service");
    Request request;
    request.method = std::string(method);
    request.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    request.query = parse_query(query);
    request.body = std::string(body);
    return (*handler)(request);
}

}  // namespace

const std::string* Request::param(std::string_view name) const {
    for (const auto& [key, value] : query)
        if (key == name) return &value;
    return nullptr;
}

void register_service(const std::string& name, Handler handler) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.services[name] = std::make_shared<const Handler>(std::move(handler));
}

Response error_response(int status, std::string_view message) {
    Response r;
    r.status = status;
    r.body = "{\"error\":";
    zarn::cxx::append_json_string(r.body, message);
    r.body += "}";
    return r;
}

Response dispatch(std::string_view method, std::string_view target, std::string_view body) {
    try {
        return route(method, target, body);
    } catch (const std::exception& e) {
        zarn_log(LOG_ERROR, "HTTP API: %.*s %.*s failed: %s", static_cast<int>(method.size()), method.data(),
                 static_cast<int>(std::min<size_t>(target.find('?'), target.size())), target.data(),
                 e.what());
        return error_response(500, "internal error");
    }
}

}  // namespace zarn::api

extern "C" {

ZARN_API int zarn_api_call(int method, const char* service, const char* path, const char* body, char** reply,
                           void* headers, long* code, int flags) {
    (void)headers;
    (void)flags;
    static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
    if (method < 0 || method > 3 || !service || !*service || !path) return 0;
    try {
        // The path may name the service itself ("/api/<service>/...", as callers write it) or start below it.
        const std::string own = std::string("/api/") + service;
        std::string target;
        std::string_view p(path);
        if (p.substr(0, own.size()) == own &&
            (p.size() == own.size() || p[own.size()] == '/' || p[own.size()] == '?'))
            target = p;
        else
            target = own + (p.empty() || p.front() == '/' || p.front() == '?' ? "" : "/") + std::string(p);
        zarn::api::Response r = zarn::api::dispatch(kMethods[method], target, body ? body : "");
        if (code) *code = r.status;
        if (reply) *reply = __zarn_strdup(r.body.c_str(), ZARN_POS);
        return 1;
    } catch (const std::exception& e) {
        zarn_log(LOG_ERROR, "HTTP API call to '%s' failed: %s", service, e.what());
        return 0;
    }
}

}  // extern "C"
