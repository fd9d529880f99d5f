#include "lenel_keys.hpp"

#include <cstdio>

namespace lenel {

int key_hash(const char* key) noexcept {
    uint32_t h = 5381;
    if (key)
        for (const auto* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) h = (h * 33u) ^ *p;
    return static_cast<int>(h & 0x7FFFFFFFu);
}

std::string device_key(unsigned controller, unsigned device, unsigned subdevice) {
    char key[48];
    std::snprintf(key, sizeof key, "%03u/%03u/%03u", controller, device, subdevice);
    return key;
}

std::string event_key(unsigned type, unsigned subtype) {
    char key[32];
    std::snprintf(key, sizeof key, "%03u/%03u", type, subtype);
    return key;
}

}  // namespace lenel
