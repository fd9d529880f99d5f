// Fuzzes URI parsing and percent-encoding with arbitrary bytes: every parsed part must be a terminated text
// and encoding must stay inside the buffer and survive decoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zarn/ao2.h"
#include "zarn/uri.h"

namespace {

void touch_parts(const zarn_uri* uri) {
    for (const char* part : {zarn_uri_scheme(uri), zarn_uri_user_info(uri), zarn_uri_host(uri),
                             zarn_uri_port(uri), zarn_uri_path(uri), zarn_uri_query(uri)}) {
        if (part != nullptr && std::strlen(part) > 65536) std::abort();
    }
}

void parse_and_release(zarn_uri* (*parse)(const char*), const std::string& text) {
    zarn_uri* uri = parse(text.c_str());
    if (uri == nullptr) return;
    touch_parts(uri);
    if (zarn_uri_host(uri) == nullptr || zarn_uri_scheme(uri) == nullptr) std::abort();
    __ao2_ref(uri, -1, "fuzz", __FILE__, __LINE__, __func__);
}

void encode_round_trip(const std::string& text, size_t limit, zarn_flags flags) {
    const size_t full = text.size() * 3 + 1;
    // A buffer of exactly the size asked for, so that the sanitizer sees any write past it.
    const size_t size = limit % (full + 1);
    std::vector<char> out(size == 0 ? 1 : size);
    zarn_uri_encode(text.c_str(), out.data(), static_cast<int>(size), flags);
    if (size == 0) return;
    if (std::memchr(out.data(), '\0', out.size()) == nullptr) std::abort();
    if (size == full) {
        zarn_uri_decode(out.data(), flags);
        if (text != out.data()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the encoding limit and rules; the rest is the text.
    const uint8_t control = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string c_text(text.c_str());  // what a C caller would pass

    parse_and_release(zarn_uri_parse_http, c_text);
    parse_and_release(zarn_uri_parse, c_text);

    const zarn_flags flags = (control & 0x80) != 0 ? zarn_uri_http_legacy : zarn_uri_http;
    encode_round_trip(c_text, control & 0x7f, flags);
    encode_round_trip(c_text, c_text.size() * 3 + 1, flags);

    std::string decoded = c_text;
    zarn_uri_decode(decoded.data(), flags);
    if (std::strlen(decoded.c_str()) > c_text.size()) std::abort();
    return 0;
}
