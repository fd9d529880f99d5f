// The host's own HTTP API: a registry of services and the dispatch of one request to them. The runner's HTTP
// server and zarn_api_call (in process, no listener needed) both go through dispatch(). Host-internal; not
// part of the plug-in interface.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_api.hpp"
#include "zarn/common.h"

namespace zarn::api {

// Larger request bodies are refused with 413 (the server refuses them before reading them).
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// Longer request targets are refused with 414.
inline constexpr std::size_t kMaxTargetBytes = 4096;

struct Request {
    std::string method;                                      // "GET", "POST", ...
    std::string path;                                        // below "/api/<service>", e.g. "/acknowledge"
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in their order
    std::string body;

    // The first query value of that name, or nullptr.
    const std::string* param(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string body;  // JSON text
};

using Handler = std::function<Response(const Request&)>;

// Adds or replaces a service ("/api/<name>/..."). "auditlog-reader" is built in.
ZARN_HOST_API void register_service(const std::string& name, Handler handler);

// One request: target "/api/<service>[/path][?query]". Unknown services and paths give 404, an oversized
// body 413, a handler's failure 500 (logged); never throws.
ZARN_HOST_API Response dispatch(std::string_view method, std::string_view target, std::string_view body);

// {"error": message} with that status.
ZARN_HOST_API Response error_response(int status, std::string_view message);

// The audit log's service (api_auditlog.cpp).
Response auditlog_reader(const Request& request);

}  // namespace zarn::api
