// KLV framing of MISB ST 0601 local sets: the universal key, BER lengths, and where the next set of a byte
// stream ends. The one reader of these; the decoder, the camera's packet path and the decode command share
// it. Plain code without host calls; every read stays within the bytes the caller says are there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "misb.h"

namespace zarn::misb {

// The 16-byte universal key of the ST 0601 UAS local set.
inline constexpr std::array<uint8_t, MISB_KEY_SIZE> kUniversalKey = {
    0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01, 0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00};

// How many of the first min(n, 16) bytes of data match the key, counted up to the first mismatch.
size_t universal_key_match(const uint8_t* data, size_t n);

// True when data holds at least 16 bytes and they are the key.
inline bool starts_with_universal_key(const uint8_t* data, size_t n) {
    return n >= MISB_KEY_SIZE && universal_key_match(data, n) == MISB_KEY_SIZE;
}

// Size of the BER length field whose first byte is `first`: 1 in short form, 1 + (first & 0x7F) in long form.
inline constexpr size_t ber_field_size(uint8_t first) {
    return first < 0x80 ? 1 : 1 + (first & 0x7F);
}

// The value of the BER length field at p (ber_field_size(p[0]) readable bytes): the byte itself in short
// form, the big-endian bytes after it in long form (0x80 alone is 0). A value that does not fit 64 bits gives
// UINT64_MAX.
uint64_t ber_value(const uint8_t* p);

// Where the local set at the start of a byte stream stands.
enum class SetFraming {
    complete,    // size: the whole set (key, length field and value)
    incomplete,  // more bytes are needed; `missing` says which part is cut
    not_a_set,   // the bytes there are not the universal key
    too_long,    // the length field has more than 8 bytes, or declares more than the limit
};

// The part of a set that is cut when the stream ends early.
enum class SetPart { key, length, length_field, value };

struct SetFrame {
    SetFraming status = SetFraming::incomplete;
    size_t size = 0;        // complete: the set's size
    SetPart missing{};      // incomplete: the part that runs past the bytes there are
    uint64_t declared = 0;  // the value's declared length, once the length field is whole
    size_t header = 0;      // key and length field, once the length field is whole
};

// Frames the local set at data[0..available). Sets whose value is declared longer than max_length are
// too_long (the limit keeps a reader that waits for a whole set bounded).
SetFrame frame_local_set(const uint8_t* data, size_t available, uint64_t max_length);

}  // namespace zarn::misb
