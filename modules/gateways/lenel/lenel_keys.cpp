#include "lenel_keys.hpp"

#include <charconv>

namespace lenel {

int key_hash(const char* key) noexcept {
    uint32_t h = 5381;
    if (key)
        for (const auto* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) h = (h * 33u) ^ *p;
    return static_cast<int>(h & 0x7FFFFFFFu);
}

void append_decimal(std::string& out, long long n, int width) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    const auto length = static_cast<int>(end - digits);
    if (n >= 0 && length < width) out.append(static_cast<size_t>(width - length), '0');
    out.append(digits, end);
}

std::string device_key(unsigned controller, unsigned device, unsigned subdevice) {
    std::string key;
    append_decimal(key, controller, 3);
    key += '/';
    append_decimal(key, device, 3);
    key += '/';
    append_decimal(key, subdevice, 3);
    return key;
}

std::string event_key(unsigned type, unsigned subtype) {
    std::string key;
    append_decimal(key, type, 3);
    key += '/';
    append_decimal(key, subtype, 3);
    return key;
}

}  // namespace lenel
