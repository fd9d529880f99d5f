// KLV framing: key, BER length and set boundaries.
#include "klv_framing.hpp"

#include <algorithm>
#include <limits>

namespace zarn::misb {

size_t universal_key_match(const uint8_t* data, size_t n) {
    const size_t limit = std::min(n, kUniversalKey.size());
    size_t i = 0;
    while (i < limit && data[i] == kUniversalKey[i]) ++i;
    return i;
}

uint64_t ber_value(const uint8_t* p) {
    const uint8_t first = p[0];
    if (first < 0x80) return first;
    uint64_t value = 0;
    bool overflow = false;
    for (size_t i = 1; i < ber_field_size(first); ++i) {
        if (value >> 56) overflow = true;
        value = (value << 8) | p[i];
    }
    return overflow ? std::numeric_limits<uint64_t>::max() : value;
}

SetFrame frame_local_set(const uint8_t* data, size_t available, uint64_t max_length) {
    constexpr size_t kMaxLengthBytes = 8;
    SetFrame frame;
    const size_t matched = universal_key_match(data, available);
    if (matched < std::min(available, kUniversalKey.size())) {
        frame.status = SetFraming::not_a_set;
        return frame;
    }
    if (available < MISB_KEY_SIZE) {
        frame.missing = SetPart::key;
        return frame;
    }
    if (available == MISB_KEY_SIZE) {
        frame.missing = SetPart::length;
        return frame;
    }
    const size_t field = ber_field_size(data[MISB_KEY_SIZE]);
    if (field - 1 > kMaxLengthBytes) {
        frame.status = SetFraming::too_long;
        return frame;
    }
    if (field > available - MISB_KEY_SIZE) {
        frame.missing = SetPart::length_field;
        return frame;
    }
    frame.declared = ber_value(data + MISB_KEY_SIZE);
    frame.header = MISB_KEY_SIZE + field;
    if (frame.declared > max_length) {
        frame.status = SetFraming::too_long;
        return frame;
    }
    if (frame.declared > available - frame.header) {
        frame.missing = SetPart::value;
        return frame;
    }
    frame.status = SetFraming::complete;
    frame.size = frame.header + static_cast<size_t>(frame.declared);
    return frame;
}

}  // namespace zarn::misb
