// Owning handles and small helpers the gateway works with: host objects, JSON member access, and the
// fixed-size formatting of the texts handed back to callers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "curl_request.hpp"
#include "trace.hpp"
#include "zarn/cxx/handles.hpp"
#include "zarn/cxx/json_text.hpp"
#include "zarn/json.h"
#include "zarn/queue.h"
#include "zarn/websocket.h"

namespace lenel {

using zarn::cxx::Ao2Ref;
using zarn::cxx::append_json_escaped;
using zarn::cxx::append_json_string;
using zarn::cxx::Category;
using zarn::cxx::Config;
using zarn::cxx::HostString;
using zarn::cxx::HostText;
using zarn::cxx::Json;
using zarn::cxx::json_escape;
using zarn::cxx::JsonText;

using zarn::common::CurlEasy;
using zarn::common::CurlHeaders;
using zarn::common::or_null_text;

struct QueueDestroy {
    void operator()(zarn_queue* q) const noexcept { zarn_queue_destroy(q); }
};
// A host queue; destroying it releases the items still queued and wakes its waiters.
using Queue = std::unique_ptr<zarn_queue, QueueDestroy>;

struct WebsocketUnref {
    void operator()(zarn_websocket* ws) const noexcept { zarn_websocket_unref(ws); }
};
// One reference to a host websocket.
using Websocket = std::unique_ptr<zarn_websocket, WebsocketUnref>;

// A value or the text that says why there is none.
template <typename T>
struct Result {
    std::optional<T> value;
    std::string error;

    static Result ok(T v) { return Result{std::move(v), {}}; }
    static Result fail(std::string why) { return Result{std::nullopt, std::move(why)}; }
    explicit operator bool() const noexcept { return value.has_value(); }
};

// Error texts that carry a number or a reply are cut after 255 characters, like every text handed back.
inline std::string bounded(const char* format, ...) ZARN_PRINTF(1, 2);
inline std::string bounded(const char* format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return text;
}

// Member access on host JSON values; every getter tolerates a null object.
inline zarn_json* member(const zarn_json* object, const char* key) noexcept {
    return object ? zarn_json_object_get(object, key) : nullptr;
}
inline bool is_type(const zarn_json* value, zarn_json_type type) noexcept {
    return value && zarn_json_typeof(value) == type;
}
inline bool is_object(const zarn_json* value) noexcept {
    return is_type(value, ZARN_JSON_OBJECT);
}
inline bool is_array(const zarn_json* value) noexcept {
    return is_type(value, ZARN_JSON_ARRAY);
}
// The text of a string member, null when absent or of another kind.
inline const char* member_text(const zarn_json* object, const char* key) noexcept {
    const zarn_json* value = member(object, key);
    return is_type(value, ZARN_JSON_STRING) ? zarn_json_string_get(value) : nullptr;
}
// The value of an integer member, nothing when absent or of another kind.
inline std::optional<intmax_t> member_integer(const zarn_json* object, const char* key) noexcept {
    const zarn_json* value = member(object, key);
    if (!is_type(value, ZARN_JSON_INTEGER)) return std::nullopt;
    return zarn_json_integer_get(value);
}

// A JSON object parsed from a whole text, or null when the text is not one.
inline Json parse_object(const char* text) {
    Json value(text ? zarn_json_load_string(text, 0) : nullptr);
    if (!is_object(value.get())) value.reset();
    return value;
}

// The compact JSON text of a value ("" when it cannot be written).
inline std::string dump(const zarn_json* value) {
    JsonText text(value ? zarn_json_dump_string_format(value, ZARN_JSON_COMPACT) : nullptr);
    return text ? std::string(text.get()) : std::string();
}

}  // namespace lenel
