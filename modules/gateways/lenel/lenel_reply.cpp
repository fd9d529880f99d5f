#include "lenel_reply.hpp"

namespace lenel {

std::string content_type_error(const std::optional<std::string>& content_type) {
    if (!content_type) return "Unsupported content type of response: none";
    return bounded("Unsupported content type of response: '%s'", content_type->c_str());
}

std::string not_json_error(const std::string& body) {
    return bounded("Cannot process request: '%s'. It's not a json.", body.c_str());
}

Result<Json> json_object_reply(const Reply& reply, ContentTypes accepted) {
    const bool type_ok = reply.content_type && (*reply.content_type == "application/json" ||
                                                (accepted == ContentTypes::json_or_utf8_json &&
                                                 *reply.content_type == "application/json; charset=UTF-8"));
    if (!type_ok) return Result<Json>::fail(content_type_error(reply.content_type));
    Json parsed(zarn_json_load_buf(reply.body.data(), reply.body.size(), 0));
    if (!is_object(parsed.get())) return Result<Json>::fail(not_json_error(reply.body));
    return Result<Json>::ok(std::move(parsed));
}

}  // namespace lenel
