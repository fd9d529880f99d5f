// Base64 with the standard alphabet and padding (RFC 4648). Both directions stay inside the caller's buffer.
#include <array>
#include <cstdint>

#include "zarn/utils.h"

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t invalid = -1;

constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> table{};
    for (auto& value : table) value = invalid;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr std::array<int8_t, 256> decode_table = make_decode_table();

}  // namespace

extern "C" {

// Writes only whole four-character groups, so a short buffer gives a shorter but still decodable text.
ZARN_API int zarn_base64encode(char* dst, const unsigned char* src, int srclen, int max) {
    if (dst == nullptr || max <= 0) return 0;
    int written = 0;
    if (src != nullptr) {
        for (int i = 0; i < srclen && written + 4 < max; i += 3) {
            const int remaining = srclen - i;
            const uint32_t group = (static_cast<uint32_t>(src[i]) << 16) |
                                   (remaining > 1 ? static_cast<uint32_t>(src[i + 1]) << 8 : 0) |
                                   (remaining > 2 ? static_cast<uint32_t>(src[i + 2]) : 0);
            dst[written++] = alphabet[(group >> 18) & 0x3f];
            dst[written++] = alphabet[(group >> 12) & 0x3f];
            dst[written++] = remaining > 1 ? alphabet[(group >> 6) & 0x3f] : '=';
            dst[written++] = remaining > 2 ? alphabet[group & 0x3f] : '=';
        }
    }
    dst[written] = '\0';
    return written;
}

// Ends at the first character outside the alphabet (padding included); a trailing partial group still yields
// its whole bytes.
ZARN_API int zarn_base64decode(unsigned char* dst, const char* src, int max) {
    if (dst == nullptr || src == nullptr || max <= 0) return 0;
    int count = 0;
    uint32_t bits = 0;
    int nbits = 0;
    for (const char* p = src; *p != '\0'; ++p) {
        const int8_t value = decode_table[static_cast<unsigned char>(*p)];
        if (value == invalid) break;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            if (count == max) break;
            dst[count++] = static_cast<unsigned char>(bits >> nbits);
            bits &= (1u << nbits) - 1;
        }
    }
    return count;
}

}  // extern "C"
