// The texts that tie the mapping attributes, the event stream and the device catalogue together: device and
// event keys, and the hash the mapping tables are keyed by.
#pragma once

#include <cstdint>
#include <string>

namespace lenel {

// 31-bit hash of a key: h = (h * 33) ^ byte from 5381, modulo 2^32, over the bytes up to the terminating
// zero. A null key hashes like the empty one.
int key_hash(const char* key) noexcept;

// "%03d/%03d/%03d": controller (panel), device and subdevice id.
std::string device_key(unsigned controller, unsigned device, unsigned subdevice);
// "%03d/%03d": event type and subtype.
std::string event_key(unsigned type, unsigned subtype);

}  // namespace lenel
