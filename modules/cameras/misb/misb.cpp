// MISB ST 0601 local set decoding. Every read is bounded by the bytes the caller says are available.
#include <sys/time.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "klv_framing.hpp"
#include "misb.h"

namespace {

using zarn::misb::ber_field_size;
using zarn::misb::kUniversalKey;

constexpr int kChecksumTag = 1;
constexpr int kTimeStampTag = 2;
constexpr int kVersionTag = 65;

// Running ST 0601 sum; the 16-bit truncation happens when it is read.
inline void count_byte(uint16_t& sum, size_t pos, uint8_t byte) {
    sum = static_cast<uint16_t>(sum + ((pos & 1) ? byte : byte << 8));
}

void count_bytes(uint16_t& sum, size_t pos, const uint8_t* data, size_t n) {
    uint32_t acc = sum;
    size_t k = 0;
    if (n && (pos & 1)) acc += data[k++];
    for (; k + 1 < n; k += 2) acc += (static_cast<uint32_t>(data[k]) << 8) + data[k + 1];
    if (k < n) acc += static_cast<uint32_t>(data[k]) << 8;
    sum = static_cast<uint16_t>(acc);
}

// Bytes a value of the kind occupies in the stream (0 for byte strings, whose width is the item's length).
size_t stream_width(uint32_t kind) {
    switch (kind) {
        case KLV_UINT8:
        case KLV_INT8:
            return 1;
        case KLV_UINT16:
        case KLV_INT16:
            return 2;
        case KLV_UINT32:
        case KLV_INT32:
            return 4;
        case KLV_UINT64:
        case KLV_INT64:
            return 8;
        default:
            return 0;
    }
}

uint64_t read_be(const uint8_t* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

// A value of the kind with all eight value bytes zero, so that a narrower member leaves no stale bytes.
klv_value zero_value(uint32_t kind) {
    klv_value out{static_cast<int32_t>(kind), {}};
    out.v.u64 = 0;
    return out;
}

// Scaled rows: range = |lower| + |upper|; offset = -lower for a negative lower bound, else 0.
float float_range(const field_def& def) {
    return std::fabs(def.lower.v.f) + std::fabs(def.upper.v.f);
}
float float_offset(const field_def& def) {
    return def.lower.v.f < 0 ? -def.lower.v.f : 0.0f;
}
double double_range(const field_def& def) {
    return std::fabs(def.lower.v.d) + std::fabs(def.upper.v.d);
}
double double_offset(const field_def& def) {
    return def.lower.v.d < 0 ? -def.lower.v.d : 0.0;
}

// Nearest integer, halves away from zero, saturated to [lo, hi] (NaN gives 0).
template <typename Int>
Int round_saturated(double x) {
    if (std::isnan(x)) return 0;
    const double r = std::round(x);
    if (r <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    if (r >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(r);
}

// A value kept as it is in the stream: the integer of the kind read from n big-endian bytes (n is the kind's
// width, or fewer for a value written short, which is sign-extended for the signed kinds), or for a byte
// string the pointer to its bytes.
klv_value raw_value(uint32_t kind, const uint8_t* raw, size_t n) {
    klv_value out = zero_value(kind);
    if (kind == KLV_BYTES) {
        out.v.bytes = raw;
        return out;
    }
    uint64_t v = read_be(raw, n);
    const bool is_signed = kind == KLV_INT8 || kind == KLV_INT16 || kind == KLV_INT32 || kind == KLV_INT64;
    if (is_signed && n > 0 && n < 8 && (raw[0] & 0x80)) v |= ~uint64_t{0} << (8 * n);
    switch (kind) {
        case KLV_UINT8:
            out.v.u8 = static_cast<uint8_t>(v);
            break;
        case KLV_UINT16:
            out.v.u16 = static_cast<uint16_t>(v);
            break;
        case KLV_UINT32:
            out.v.u32 = static_cast<uint32_t>(v);
            break;
        case KLV_UINT64:
            out.v.u64 = v;
            break;
        case KLV_INT8:
            out.v.i8 = static_cast<int8_t>(v);
            break;
        case KLV_INT16:
            out.v.i16 = static_cast<int16_t>(v);
            break;
        case KLV_INT32:
            out.v.i32 = static_cast<int32_t>(v);
            break;
        case KLV_INT64:
            out.v.i64 = static_cast<int64_t>(v);
            break;
        default:
            break;
    }
    return out;
}

}  // namespace

extern "C" {

int check_universal_key(uint16_t* checksum, size_t* pos, const uint8_t* buf) {
    for (uint8_t expected : kUniversalKey) {
        const uint8_t byte = buf[*pos];
        if (byte != expected) return -1;
        count_byte(*checksum, *pos, byte);
        ++*pos;
    }
    return 0;
}

uint64_t packet_length(uint16_t* checksum, size_t* pos, const uint8_t* buf) {
    const uint8_t* field = buf + *pos;
    const size_t size = ber_field_size(field[0]);
    count_bytes(*checksum, *pos, field, size);
    *pos += size;
    return zarn::misb::ber_value(field);
}

klv_value decode_value(klv_value* result, const field_def* def, const uint8_t* raw) {
    const uint32_t e = def->encoded, d = def->decoded;
    klv_value out = zero_value(d);
    if (e == d) {
        out = raw_value(e, raw, stream_width(e));
    } else if (e == KLV_UINT16 && d == KLV_FLOAT) {
        out.v.f = int16_to_unsigned_dec(static_cast<uint16_t>(read_be(raw, 2)), float_range(*def),
                                        float_offset(*def));
    } else if (e == KLV_UINT32 && (d == KLV_FLOAT || d == KLV_DOUBLE)) {
        const double v = int32_to_unsigned_dec(static_cast<uint32_t>(read_be(raw, 4)),
                                               static_cast<float>(double_range(*def)), double_offset(*def));
        if (d == KLV_FLOAT)
            out.v.f = static_cast<float>(v);
        else
            out.v.d = v;
    } else if (e == KLV_INT16 && d == KLV_FLOAT) {
        out.v.f = int16_to_signed_dec(static_cast<int16_t>(read_be(raw, 2)), float_range(*def));
    } else if (e == KLV_INT32 && d == KLV_DOUBLE) {
        out.v.d = int32_to_signed_dec(static_cast<int32_t>(read_be(raw, 4)),
                                      static_cast<float>(double_range(*def)));
    } else if (e == KLV_UINT8 && d == KLV_FLOAT) {
        const float step = float_range(*def) / 255.0f;
        const float scaled = static_cast<float>(raw[0]) * step;
        out.v.f = scaled - float_offset(*def);
    }
    *result = out;
    return out;
}

int unpack_misb(const uint8_t* buf, size_t length, klv_item** items) {
    if (!buf || length < MISB_KEY_SIZE) return -1;
    // The size of a decoded set is returned as an int: a larger buffer is only looked at that far (a set that
    // runs past it is incomplete).
    if (length > static_cast<size_t>(std::numeric_limits<int>::max()))
        length = static_cast<size_t>(std::numeric_limits<int>::max());
    uint16_t sum = 0;
    size_t pos = 0;
    if (check_universal_key(&sum, &pos, buf) != 0) return -1;

    // The set's own length; a field or a set running past the available bytes leaves the set incomplete.
    if (pos >= length || ber_field_size(buf[pos]) > length - pos) return -2;
    const uint64_t declared = packet_length(&sum, &pos, buf);
    bool incomplete = declared > length - pos;
    const size_t end = incomplete ? length : pos + static_cast<size_t>(declared);
    if (pos >= end) return -2;

    bool have_time = false, have_version = false, have_checksum = false;
    uint16_t received = 0;
    while (pos < end) {
        const uint8_t tag = buf[pos];
        count_byte(sum, pos, tag);
        ++pos;
        if (tag >= MISB_TAG_COUNT) return -6;

        // Item lengths are BER too: long items (nested local sets) use the long form.
        if (pos >= end || ber_field_size(buf[pos]) > end - pos) {
            incomplete = true;
            break;
        }
        const uint64_t n = packet_length(&sum, &pos, buf);
        if (n > end - pos) {
            incomplete = true;
            break;
        }
        const uint8_t* value = buf + pos;
        if (tag != kChecksumTag) count_bytes(sum, pos, value, static_cast<size_t>(n));
        pos += static_cast<size_t>(n);

        // A value shorter than its kind's width: an unscaled integer is read from the bytes there are (some
        // senders write small values short); a scaled value or an empty one cannot be read and is left out.
        const field_def& def = FieldMap[tag];
        const bool is_short = n < stream_width(def.encoded);
        if (is_short && (n == 0 || def.encoded != def.decoded)) continue;

        auto* item = static_cast<klv_item*>(std::malloc(sizeof(klv_item)));
        if (!item) {
            incomplete = true;
            break;
        }
        item->tag = tag;
        item->length = n;
        if (is_short)
            item->value = raw_value(def.encoded, value, static_cast<size_t>(n));
        else
            decode_value(&item->value, &def, value);
        std::free(items[tag]);
        items[tag] = item;

        if (tag == kChecksumTag) {
            have_checksum = true;
            received = item->value.v.u16;
        } else if (tag == kTimeStampTag) {
            have_time = true;
        } else if (tag == kVersionTag) {
            have_version = true;
        }
    }

    if (!have_time) return -2;
    if (!have_version) return -3;
    if (!have_checksum || received == 0) return -4;
    if (incomplete || sum != received) return -5;
    return static_cast<int>(pos);
}

float int16_to_unsigned_dec(uint16_t raw, float range, float offset) {
    const float step = range / 65535.0f;
    const float scaled = static_cast<float>(raw) * step;
    return scaled - offset;
}

int32_t unsigned_dec_to_int16(float value, float range, float offset) {
    const float sum = value + offset;
    return round_saturated<int32_t>(static_cast<double>(sum) * 65535.0 / static_cast<double>(range));
}

float int16_to_signed_dec(int16_t raw, float range) {
    const double step = static_cast<double>(range) / 65534.0;
    if (raw < 0) return static_cast<float>(-(static_cast<double>(-static_cast<int32_t>(raw)) * step));
    return static_cast<float>(static_cast<double>(raw) * step);
}

int32_t signed_dec_to_int16(float value, float range) {
    if (value >= 0) {
        const float product = value * 65534.0f;
        return round_saturated<int32_t>(product / range);
    }
    const float product = -value * 65534.0f;
    return -round_saturated<int32_t>(product / range);
}

double int32_to_unsigned_dec(uint32_t raw, float range, double offset) {
    const double step = static_cast<double>(range) / 4294967295.0;
    const double scaled = step * static_cast<double>(raw);
    return scaled - offset;
}

uint32_t unsigned_dec_to_int32(double value, float range, double offset) {
    return round_saturated<uint32_t>((value + offset) * 4294967295.0 / static_cast<double>(range));
}

double int32_to_signed_dec(int32_t raw, float range) {
    const double step = static_cast<double>(range) / 4294967294.0;
    if (raw < 0) return -(step * -static_cast<double>(raw));
    return step * static_cast<double>(raw);
}

int32_t signed_dec_to_int32(double value, float range) {
    if (value >= 0) return round_saturated<int32_t>(value * 4294967294.0 / static_cast<double>(range));
    return -round_saturated<int32_t>(-value * 4294967294.0 / static_cast<double>(range));
}

uint16_t bcc_16(const uint8_t* data, uint16_t length) {
    uint16_t sum = 0;
    if (data) count_bytes(sum, 0, data, length);
    return sum;
}

uint64_t get_timestamp(void) {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

}  // extern "C"
