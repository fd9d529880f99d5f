/*
 * Checks HTTP Authorization headers against one configured user for Basic, Digest or either, and
 * builds the WWW-Authenticate challenges for a 401. check() picks the scheme from the header's
 * first word and the mode, then hands the rest to check_basic or check_digest. Digest nonces come
 * only from challenges(), which records each one in a bounded list. A correct digest answer to a
 * nonce no longer in that list is refused but flagged stale. The free helpers give MD5 hex
 * digests, base64 decoding and parsing of a Digest header's name=value list.
 */
#include "auth.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace isapi_sim {

namespace {

// Once more nonces than this are issued, each new one evicts the oldest, and a later answer to the
// evicted nonce comes back stale.
constexpr std::size_t kMaxNonces = 1024;

// Case-insensitive ASCII comparison; strings of different length never match.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Splits "Scheme rest" and tells whether the scheme is the one asked for.
bool take_scheme(std::string_view header, std::string_view scheme, std::string_view& rest) {
    // The scheme must be followed by a space or tab: "Basic abc" gives rest "abc", while
    // "Basicabc" and a bare "Basic" are rejected.
    header = trim(header);
    if (header.size() <= scheme.size() || !iequals(header.substr(0, scheme.size()), scheme)) return false;
    if (header[scheme.size()] != ' ' && header[scheme.size()] != '\t') return false;
    rest = trim(header.substr(scheme.size()));
    return true;
}

// Two lowercase digits per byte, high nibble first: 0xA7 becomes "a7".
std::string hex(const unsigned char* data, std::size_t size) {
    std::string out(size * 2, '0');
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0f];
    }
    return out;
}

std::string random_hex(std::size_t bytes) {
    std::array<unsigned char, 32> buffer{};
    // At most 32 bytes, or 64 hex digits; larger requests are cut down.
    bytes = std::min(bytes, buffer.size());
    if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) {
        // Nonces need to be unpredictable only against a real attacker; a simulator can go on.
        for (std::size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<unsigned char>(std::rand());
    }
    return hex(buffer.data(), bytes);
}

}  // namespace

std::string md5_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Returns an empty string when the digest cannot be computed.
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
    return hex(digest, size);
}

std::optional<std::string> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    unsigned accumulator = 0;
    int bits = 0;
    // Trailing '=' padding is stripped first; any other character outside the standard alphabet
    // rejects the whole input.
    for (char c : text) {
        int v = value(c);
        if (v < 0) return std::nullopt;
        accumulator = (accumulator << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((accumulator >> bits) & 0xff));
        }
    }
    return out;
}

// A later duplicate name replaces an earlier one, and a name with no '=' maps to an empty value;
// username="bob", nc=00000001 gives username -> bob and nc -> 00000001.
std::map<std::string, std::string> parse_auth_params(std::string_view text) {
    std::map<std::string, std::string> params;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
        std::size_t name_start = i;
        while (i < text.size() && text[i] != '=' && text[i] != ',') ++i;
        std::string name(trim(text.substr(name_start, i - name_start)));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value;
        if (i < text.size() && text[i] == '=') {
            ++i;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            if (i < text.size() && text[i] == '"') {
                // A quoted value runs to the closing quote, and a backslash takes the next
                // character literally.
                for (++i; i < text.size() && text[i] != '"'; ++i) {
                    if (text[i] == '\\' && i + 1 < text.size()) ++i;
                    value.push_back(text[i]);
                }
                ++i;  // the closing quote
            } else {
                // An unquoted value ends at the next comma and is trimmed.
                std::size_t value_start = i;
                while (i < text.size() && text[i] != ',') ++i;
                value = std::string(trim(text.substr(value_start, i - value_start)));
            }
        }
        // Empty names, from stray separators, are dropped.
        if (!name.empty()) params[name] = value;
    }
    return params;
}

// The opaque value is fixed for the authenticator's life and is sent in every Digest challenge.
Authenticator::Authenticator(AuthMode mode, std::string user, std::string password, std::string realm)
    : mode_(mode),
      user_(std::move(user)),
      password_(std::move(password)),
      realm_(std::move(realm)),
      opaque_(random_hex(16)) {}

Authenticator::Verdict Authenticator::check(std::string_view method, std::string_view target,
                                            std::string_view authorization) {
    // With auth off, every request is allowed whatever its header holds.
    if (mode_ == AuthMode::none) return {true, false};
    std::string_view rest;
    // The header's own scheme decides which check runs. A header naming neither scheme, or naming
    // one the mode does not allow, falls through to a refusal that is not stale.
    if ((mode_ == AuthMode::basic || mode_ == AuthMode::any) && take_scheme(authorization, "Basic", rest)) {
        return {check_basic(rest), false};
    }
    if ((mode_ == AuthMode::digest || mode_ == AuthMode::any) && take_scheme(authorization, "Digest", rest)) {
        return check_digest(method, target, rest);
    }
    return {};
}

bool Authenticator::check_basic(std::string_view credentials) const {
    auto decoded = base64_decode(credentials);
    return decoded && *decoded == user_ + ":" + password_;
}

Authenticator::Verdict Authenticator::check_digest(std::string_view method, std::string_view target,
                                                   std::string_view text) const {
    auto params = parse_auth_params(text);
    auto get = [&](const char* name) -> const std::string* {
        auto it = params.find(name);
        return it == params.end() ? nullptr : &it->second;
    };
    const std::string* username = get("username");
    const std::string* realm = get("realm");
    const std::string* nonce = get("nonce");
    const std::string* uri = get("uri");
    const std::string* response = get("response");
    if (!username || !realm || !nonce || !uri || !response) return {};
    // The uri must equal the request target exactly; an absent algorithm counts as MD5, and any
    // other algorithm is refused.
    if (*username != user_ || *realm != realm_ || *uri != target) return {};
    if (const std::string* algorithm = get("algorithm"); algorithm && !iequals(*algorithm, "MD5")) return {};

    std::string ha1 = md5_hex(user_ + ":" + realm_ + ":" + password_);
    std::string ha2 = md5_hex(std::string(method) + ":" + *uri);
    std::string expected;
    if (const std::string* qop = get("qop")) {
        const std::string* nc = get("nc");
        const std::string* cnonce = get("cnonce");
        // Only qop=auth is accepted, and it requires nc and cnonce, which enter the hash as sent.
        if (*qop != "auth" || !nc || !cnonce) return {};
        expected = md5_hex(ha1 + ":" + *nonce + ":" + *nc + ":" + *cnonce + ":" + *qop + ":" + ha2);
    } else {
        expected = md5_hex(ha1 + ":" + *nonce + ":" + ha2);  // RFC 2069 style, without qop
    }
    // The comparison ignores case, so upper-case hex answers match too.
    if (!iequals(expected, *response)) return {};
    // A right answer to a nonce we did not issue (or forgot) earns a fresh challenge marked stale.
    bool known = std::find(nonces_.begin(), nonces_.end(), *nonce) != nonces_.end();
    // A known nonce gives allowed and not stale; an unknown one gives refused and stale.
    return {known, !known};
}

std::string Authenticator::issue_nonce() {
    std::string nonce = random_hex(16);
    nonces_.push_back(nonce);
    if (nonces_.size() > kMaxNonces) nonces_.pop_front();
    return nonce;
}

// Each call issues and remembers a new nonce, so every 401 carries a fresh Digest challenge;
// Digest is listed before Basic when both are allowed.
std::vector<std::string> Authenticator::challenges(bool stale) {
    std::vector<std::string> out;
    if (mode_ == AuthMode::digest || mode_ == AuthMode::any) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "Digest qop=\"auth\", realm=\"%s\", nonce=\"%s\", opaque=\"%s\", algorithm=MD5%s",
                      realm_.c_str(), issue_nonce().c_str(), opaque_.c_str(), stale ? ", stale=TRUE" : "");
        out.emplace_back(text);
    }
    if (mode_ == AuthMode::basic || mode_ == AuthMode::any) out.push_back("Basic realm=\"" + realm_ + "\"");
    return out;
}

}  // namespace isapi_sim
