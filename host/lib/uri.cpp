// URI parsing for the http family of schemes and percent-encoding. A parsed URI is one reference-counted
// block: the fixed part points into the texts stored right behind it.
#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "zarn/ao2.h"
#include "zarn/logger.h"
#include "zarn/uri.h"

struct zarn_uri {
    const char* scheme;
    const char* user_info;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    char texts[];
};

namespace {

// Longer texts are refused rather than carried around: no URL this host handles comes near it.
constexpr size_t max_uri_length = 8192;
constexpr size_t max_host_length = 255;

// Encoding rule bit of zarn_uri_http: the RFC 3986 unreserved marks - . _ ~ stay.
constexpr unsigned int uri_rfc3986_marks = 1u << 3;

struct UriParts {
    std::string_view scheme;
    std::optional<std::string_view> user_info;
    std::string_view host;
    std::optional<std::string_view> port;
    std::optional<std::string_view> path;
    std::optional<std::string_view> query;
};

bool is_control_or_space(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
}

bool has_control(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

bool valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned int value = 0;
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + static_cast<unsigned int>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// The bracketed form "[address]" or "[address%25zone]".
bool valid_ipv6_literal(std::string_view host) {
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
    std::string_view inner = host.substr(1, host.size() - 2);
    const size_t zone = inner.find('%');
    std::string address(inner.substr(0, zone));
    in6_addr parsed{};
    if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return false;
    if (zone == std::string_view::npos) return true;
    std::string_view zone_id = inner.substr(zone);
    if (zone_id.size() < 4 || zone_id.substr(0, 3) != "%25") return false;
    for (char c : zone_id.substr(3)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("-._~", c) == nullptr) return false;
    }
    return true;
}

bool valid_reg_name(std::string_view host) {
    for (char c : host) {
        if (is_control_or_space(c) || std::strchr("[]@:/?#<>\"\\^`{|}", c) != nullptr) return false;
    }
    return true;
}

// Splits "host[:port]"; the host may be an IPv6 literal in brackets.
bool split_host_port(std::string_view hostport, UriParts& parts, bool host_required) {
    std::string_view host = hostport;
    if (!hostport.empty() && hostport.front() == '[') {
        const size_t close = hostport.find(']');
        if (close == std::string_view::npos) return false;
        host = hostport.substr(0, close + 1);
        std::string_view rest = hostport.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            parts.port = rest.substr(1);
        }
        if (!valid_ipv6_literal(host)) return false;
    } else {
        const size_t colon = hostport.find(':');
        if (colon != std::string_view::npos) {
            host = hostport.substr(0, colon);
            parts.port = hostport.substr(colon + 1);
        }
        if (!valid_reg_name(host)) return false;
    }
    if (host.size() > max_host_length || (host_required && host.empty())) return false;
    if (parts.port && !valid_port(*parts.port)) return false;
    parts.host = host;
    return true;
}

bool split_authority(std::string_view authority, UriParts& parts, bool host_required) {
    for (char c : authority) {
        if (is_control_or_space(c)) return false;
    }
    // The last "@" ends the user information, so a password may hold a raw "@".
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        parts.user_info = authority.substr(0, at);
        authority = authority.substr(at + 1);
    }
    return split_host_port(authority, parts, host_required);
}

// "[scheme://]authority[/path][?query][#fragment]"; the fragment is dropped.
std::optional<UriParts> split_uri(std::string_view text, const char* default_scheme) {
    if (text.size() > max_uri_length || has_control(text)) return std::nullopt;
    UriParts parts;
    const size_t separator = text.find("://");
    if (separator != std::string_view::npos && separator < text.find_first_of("/?#")) {
        parts.scheme = text.substr(0, separator);
        if (!valid_scheme(parts.scheme)) return std::nullopt;
        text.remove_prefix(separator + 3);
    } else if (default_scheme != nullptr) {
        parts.scheme = default_scheme;
        if (text.substr(0, 2) == "//") text.remove_prefix(2);
    } else {
        return std::nullopt;
    }
    if (const size_t hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
    if (const size_t question = text.find('?'); question != std::string_view::npos) {
        parts.query = text.substr(question + 1);
        text = text.substr(0, question);
    }
    const size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        parts.path = text.substr(slash);
        text = text.substr(0, slash);
    }
    if (!split_authority(text, parts, default_scheme != nullptr)) return std::nullopt;
    return parts;
}

// Copies each present part behind the fixed record; absent parts stay NULL.
zarn_uri* store_uri(const UriParts& parts) {
    const std::optional<std::string_view> fields[] = {parts.scheme, parts.user_info, parts.host,
                                                      parts.port,   parts.path,      parts.query};
    size_t size = sizeof(zarn_uri);
    for (const auto& field : fields) {
        if (field) size += field->size() + 1;
    }
    auto* uri = static_cast<zarn_uri*>(__ao2_alloc(size, nullptr, 0, "uri", ZARN_POS));
    if (uri == nullptr) {
        zarn_log(LOG_ERROR, "Failed to allocate a URI\n");
        return nullptr;
    }
    const char** targets[] = {&uri->scheme, &uri->user_info, &uri->host, &uri->port, &uri->path, &uri->query};
    char* out = uri->texts;
    for (size_t i = 0; i < std::size(fields); ++i) {
        if (!fields[i]) continue;
        std::memcpy(out, fields[i]->data(), fields[i]->size());
        out[fields[i]->size()] = '\0';
        *targets[i] = out;
        out += fields[i]->size() + 1;
    }
    return uri;
}

// Scheme names are case-insensitive; callers compare the canonical lower-case form.
std::string lower_case(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

zarn_uri* make_uri(UriParts parts) {
    const std::string scheme = lower_case(parts.scheme);
    parts.scheme = scheme;
    return store_uri(parts);
}

bool is_http_family(std::string_view scheme) {
    for (const char* known : {"http", "https", "ws", "wss"}) {
        if (scheme.size() == std::strlen(known) && strncasecmp(scheme.data(), known, scheme.size()) == 0) {
            return true;
        }
    }
    return false;
}

bool stays_unencoded(unsigned char c, unsigned int flags) {
    if ((flags & ZARN_URI_ALPHANUM) != 0 && std::isalnum(c)) return true;
    if ((flags & ZARN_URI_MARK) != 0 && std::strchr("-_.!~*'()", c) != nullptr) return true;
    if ((flags & uri_rfc3986_marks) != 0 && std::strchr("-._~", c) != nullptr) return true;
    if ((flags & ZARN_URI_SIP_USER_UNRESERVED) != 0 && std::strchr("&=+$,;?/", c) != nullptr) return true;
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" {

// Declared with default visibility in the header.
const struct zarn_flags zarn_uri_http = {ZARN_URI_ALPHANUM | uri_rfc3986_marks};
const struct zarn_flags zarn_uri_http_legacy = {ZARN_URI_ALPHANUM | uri_rfc3986_marks |
                                                ZARN_URI_LEGACY_SPACE};

ZARN_API struct zarn_uri* zarn_uri_parse_http(const char* uri) {
    if (uri == nullptr) return nullptr;
    std::optional<UriParts> parts = split_uri(uri, "http");
    if (!parts || !is_http_family(parts->scheme)) return nullptr;
    return make_uri(*parts);
}

ZARN_API struct zarn_uri* zarn_uri_parse(const char* uri) {
    if (uri == nullptr) return nullptr;
    std::optional<UriParts> parts = split_uri(uri, nullptr);
    return parts ? make_uri(*parts) : nullptr;
}

ZARN_API const char* zarn_uri_scheme(const struct zarn_uri* uri) {
    return uri ? uri->scheme : nullptr;
}
ZARN_API const char* zarn_uri_user_info(const struct zarn_uri* uri) {
    return uri ? uri->user_info : nullptr;
}
ZARN_API const char* zarn_uri_host(const struct zarn_uri* uri) {
    return uri ? uri->host : nullptr;
}
ZARN_API const char* zarn_uri_port(const struct zarn_uri* uri) {
    return uri ? uri->port : nullptr;
}
ZARN_API const char* zarn_uri_path(const struct zarn_uri* uri) {
    return uri ? uri->path : nullptr;
}
ZARN_API const char* zarn_uri_query(const struct zarn_uri* uri) {
    return uri ? uri->query : nullptr;
}

ZARN_API char* zarn_uri_encode(const char* string, char* outbuf, int buflen, struct zarn_flags rules) {
    if (outbuf == nullptr || buflen <= 0) return outbuf;
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto room = static_cast<size_t>(buflen) - 1;  // the terminator always fits
    size_t used = 0;
    for (const char* p = string ? string : ""; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == ' ' && (rules.flags & ZARN_URI_LEGACY_SPACE) != 0) {
            if (used + 1 > room) break;
            outbuf[used++] = '+';
        } else if (stays_unencoded(c, rules.flags)) {
            if (used + 1 > room) break;
            outbuf[used++] = static_cast<char>(c);
        } else {
            if (used + 3 > room) break;
            outbuf[used++] = '%';
            outbuf[used++] = hex[c >> 4];
            outbuf[used++] = hex[c & 0x0f];
        }
    }
    outbuf[used] = '\0';
    return outbuf;
}

// "%00" stays as it is: decoding it would cut the text where the sender did not end it.
ZARN_API void zarn_uri_decode(char* s, struct zarn_flags rules) {
    if (s == nullptr) return;
    char* out = s;
    for (const char* in = s; *in != '\0'; ++in) {
        if (*in == '%' && hex_value(in[1]) >= 0 && hex_value(in[2]) >= 0) {
            const int value = hex_value(in[1]) * 16 + hex_value(in[2]);
            if (value != 0) {
                *out++ = static_cast<char>(value);
                in += 2;
                continue;
            }
        } else if (*in == '+' && (rules.flags & ZARN_URI_LEGACY_SPACE) != 0) {
            *out++ = ' ';
            continue;
        }
        *out++ = *in;
    }
    *out = '\0';
}

}  // extern "C"
