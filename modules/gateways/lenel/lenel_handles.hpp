// The owners of the host's and libcurl's handles the gateway holds (all from the shared headers), its JSON
// accessors, and the results and bounded texts its requests hand back.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "curl_request.hpp"
#include "lenel_json.hpp"
#include "trace.hpp"
#include "zarn/cxx/handles.hpp"
#include "zarn/cxx/json_text.hpp"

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
using zarn::cxx::Queue;
using zarn::cxx::Websocket;

using zarn::common::CurlEasy;
using zarn::common::CurlHeaders;
using zarn::common::or_null_text;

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

}  // namespace lenel
