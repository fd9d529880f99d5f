// An OpenAccess reply as the REST client hands it to the parsers: status, content type and body. The parsers
// are pure, so that every reply shape can be tested and fuzzed without a server.
#pragma once

#include <optional>
#include <string>

#include "lenel_handles.hpp"

namespace lenel {

struct Reply {
    long status = 0;
    std::optional<std::string> content_type;  // nothing when the server sent none
    std::string body;
};

enum class ContentTypes {
    json,               // exactly "application/json"
    json_or_utf8_json,  // also exactly "application/json; charset=UTF-8"
};

// The text handed back for a content type that is not accepted (also when there is none).
std::string content_type_error(const std::optional<std::string>& content_type);
// "Cannot process request: '%s'. It's not a json." with the body, cut at 255 characters.
std::string not_json_error(const std::string& body);

// The reply's body as a JSON object after the content-type check (the status is the caller's), or the text
// that says why not.
Result<Json> json_object_reply(const Reply& reply, ContentTypes accepted = ContentTypes::json);

}  // namespace lenel
