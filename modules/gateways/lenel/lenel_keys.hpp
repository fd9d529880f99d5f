// The texts that tie the mapping attributes, the event stream and the device catalogue together: device and
// event keys, and the hash the mapping tables are keyed by.
#pragma once

#include <cstdint>
#include <string>

namespace lenel {

// 31-bit hash of a key: h = (h * 33) ^ byte from 5381, modulo 2^32, over the bytes up to the terminating
// zero. A null key hashes like the empty one.
int key_hash(const char* key) noexcept;

// Appends n in decimal with at least `width` digits (zeros in front), as printf's "%0*d" would for n >= 0;
// a negative n is written as "%d" writes it. Formatting by hand: translation writes several numbers an event.
void append_decimal(std::string& out, long long n, int width = 0);

// "%03d/%03d/%03d": controller (panel), device and subdevice id.
std::string device_key(unsigned controller, unsigned device, unsigned subdevice);
// "%03d/%03d": event type and subtype.
std::string event_key(unsigned type, unsigned subtype);

}  // namespace lenel
