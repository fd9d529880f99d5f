// The probe argument list made from a URL, the same for every caller (a plug-in's CLI command, the runner's
// probe command): "scheme", "host", "port" (when the URL has one), "user" and "password" (percent-decoded,
// when the URL carries both), and "PROBEURL", the URL itself.
#pragma once

#include <string>

#include "zarn/ao2.h"
#include "zarn/config.h"
#include "zarn/cxx/handles.hpp"
#include "zarn/uri.h"

namespace zarn::cxx {

enum class UrlSchemes {
    http,  // http, https, ws, wss; no scheme means http
    any,   // any "scheme://..." URL (rtsp, udp, ...); http rules first
};

inline void append_argument(zarn_category* args, const char* name, const char* value) {
    if (value) zarn_variable_append(args, _zarn_variable_new(name, value, "", ZARN_POS));
}

// A new argument list, or null when the URL cannot be parsed by the rules given.
inline Category probe_args_from_url(const char* url, UrlSchemes schemes = UrlSchemes::http) {
    Ao2Ref<zarn_uri> uri(zarn_uri_parse_http(url));
    if (!uri && schemes == UrlSchemes::any) uri.reset(zarn_uri_parse(url));
    if (!uri) return nullptr;
    Category args(zarn_category_new("", "", -1));
    if (!args) return nullptr;
    append_argument(args.get(), "scheme", zarn_uri_scheme(uri.get()));
    append_argument(args.get(), "host", zarn_uri_host(uri.get()));
    append_argument(args.get(), "port", zarn_uri_port(uri.get()));
    if (const char* info = zarn_uri_user_info(uri.get()); info && *info) {
        const std::string text = info;
        if (const auto colon = text.find(':'); colon != std::string::npos) {
            // URL rules: a user or password holding "/", "#", "@" or ":" comes percent-encoded.
            std::string name = text.substr(0, colon), password = text.substr(colon + 1);
            zarn_uri_decode(name.data(), zarn_uri_http);
            zarn_uri_decode(password.data(), zarn_uri_http);
            append_argument(args.get(), "user", name.c_str());
            append_argument(args.get(), "password", password.c_str());
        }
    }
    append_argument(args.get(), "PROBEURL", url);
    return args;
}

}  // namespace zarn::cxx
