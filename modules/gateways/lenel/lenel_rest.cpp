#include "lenel_rest.hpp"

#include <algorithm>

#include "lenel_signalr.hpp"
#include "zarn/logger.h"

namespace lenel {

std::optional<std::string> header_value(const std::optional<std::string>& value) {
    if (!value || value->find_first_of("\r\n") != std::string::npos) return std::nullopt;
    return value;
}

std::optional<std::vector<std::string>> request_headers(HeaderSet set,
                                                        const std::optional<std::string>& token) {
    std::vector<std::string> lines{std::string("Application-Id: ") + kApplicationId};
    if (set != HeaderSet::login) {
        auto value = header_value(token);
        if (!value) return std::nullopt;
        lines.push_back("Session-Token: " + *value);
    }
    if (set != HeaderSet::session) lines.emplace_back("Content-Type: application/json");
    return lines;
}

std::optional<std::string> authentication_body(const GatewaySettings& s, const char* password) {
    std::string body;
    if (s.proto_version == "2.0" && s.oidc_token && !s.directory.empty()) {
        body = "{\"directory_id\":";
        append_json_string(body, s.directory);
        body += ",\"oidc_token\":";
        append_json_string(body, *s.oidc_token);
        body += '}';
        return body;
    }
    if (s.proto_version != "1.0" && s.proto_version != "2.0") return std::nullopt;
    if (!s.user || !password || s.directory.empty()) return std::nullopt;
    body = "{\"user_name\":";
    append_json_string(body, *s.user);
    body += ",\"password\":";
    append_json_string(body, password);
    body += ",\"directory_id\":";
    append_json_string(body, s.directory);
    body += '}';
    return body;
}

Result<std::string> parse_version_reply(const Reply& reply) {
    using R = Result<std::string>;
    if (reply.status != 200)
        return R::fail(bounded("Could not get version information. Response code: %ld", reply.status));
    auto parsed = json_object_reply(reply);
    if (!parsed) return R::fail(parsed.error);
    const char* version = member_text(parsed.value->get(), "version");
    if (!version) return R::fail("Failed to get version number");
    return R::ok(version);
}

Result<std::string> parse_directories_reply(const Reply& reply) {
    using R = Result<std::string>;
    if (reply.status != 200)
        return R::fail(bounded("Could not get directory information. Response code: %ld", reply.status));
    auto parsed = json_object_reply(reply);
    if (!parsed) return R::fail(parsed.error);
    const zarn_json* body = parsed.value->get();
    auto total = member_integer(body, "total_items");
    if (!total) return R::fail("Failed to get count of directories");
    const zarn_json* items = member(body, "item_list");
    if (!is_array(items)) return R::fail("Failed to get list of directories");
    const size_t n = zarn_json_array_size(items);
    if (*total < 0 || static_cast<uintmax_t>(*total) != n) return R::fail("Wrong count of dirs in JSON");
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) {
        const zarn_json* item = zarn_json_array_get(items, i);
        if (!is_object(item)) return R::fail("Failed to parse directory item object");
        const zarn_json* map = member(item, "property_value_map");
        if (!is_object(map)) return R::fail("Failed to parse property value map");
        const char* id = member_text(map, "ID");
        if (!id) return R::fail("Failed to parse directory ID");
        const char* name = member_text(map, "Name");
        if (!name) return R::fail("Failed to parse directory name");
        if (i) text += ',';
        text += "{\"id\":";
        append_json_string(text, id);
        text += ",\"name\":";
        append_json_string(text, name);
        text += '}';
    }
    text += ']';
    return R::ok(std::move(text));
}

Result<std::string> parse_authentication_reply(const Reply& reply) {
    using R = Result<std::string>;
    if (reply.status != 200) return R::fail("Could not autorizate.");
    auto parsed = json_object_reply(reply);
    if (!parsed) return R::fail(parsed.error);
    const zarn_json* body = parsed.value->get();
    if (const zarn_json* warning = member(body, "warning")) {
        zarn_log(LOG_WARNING, "%s\n", log_text(warning).c_str());
    }
    const char* token = member_text(body, "session_token");
    if (!token) return R::fail("The authentication session token wasn't returned");
    return R::ok(token);
}

std::string token_prefix(const std::string& token) {
    return token.substr(0, std::min<size_t>(4, token.size() / 4)) + "...";
}

int session_check_result(long status, const std::string& token, std::string& error) {
    if (status == 200) return 0;
    if (status == 401) {
        zarn_log(LOG_WARNING, "Session token is invalid: %s\n", token_prefix(token).c_str());
        return 1;
    }
    error = bounded("Could not get session information. Response code: %ld", status);
    return -1;
}

}  // namespace lenel
