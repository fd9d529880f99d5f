// JSON line of a decoded local set.
#include "klv_set_line.hpp"

#include <charconv>
#include <cmath>

#include "klv_record.hpp"

namespace zarn::urlcam {
namespace {

// A float or double as the JSON number with the fewest digits that read back to the same value; null when not
// finite (JSON has no such number).
template <typename Real>
void append_real(std::string& out, Real v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, result.ptr);
}

template <typename Int>
void append_integer(std::string& out, Int v) {
    char buf[32];
    const auto result = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, result.ptr);
}

// Length of the valid UTF-8 sequence at p (n bytes left), 0 when the bytes there are not one.
size_t utf8_sequence(const uint8_t* p, size_t n) {
    const uint8_t b = p[0];
    if (b < 0x80) return 1;
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (len > n || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return len;
}

// A byte string as a JSON string: valid UTF-8 passes, control characters and every byte that is not part of a
// valid UTF-8 sequence become \u00XX escapes (so a byte B reads back as the code point B).
void append_bytes(std::string& out, const uint8_t* p, size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (size_t i = 0; i < n;) {
        const uint8_t b = p[i];
        if (b == '"' || b == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const size_t len = b < 0x20 || b == 0x7F ? 0 : utf8_sequence(p + i, n - i);
        if (len == 0) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
            ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p + i), len);
        i += len;
    }
    out.push_back('"');
}

void append_value(std::string& out, const klv_item& item) {
    const klv_value& v = item.value;
    switch (v.kind) {
        case KLV_UINT8:
            append_integer(out, v.v.u8);
            break;
        case KLV_UINT16:
            append_integer(out, v.v.u16);
            break;
        case KLV_UINT32:
            append_integer(out, v.v.u32);
            break;
        case KLV_UINT64:
            append_integer(out, v.v.u64);
            break;
        case KLV_INT8:
            append_integer(out, v.v.i8);
            break;
        case KLV_INT16:
            append_integer(out, v.v.i16);
            break;
        case KLV_INT32:
            append_integer(out, v.v.i32);
            break;
        case KLV_INT64:
            append_integer(out, v.v.i64);
            break;
        case KLV_FLOAT:
            append_real(out, v.v.f);
            break;
        case KLV_DOUBLE:
            append_real(out, v.v.d);
            break;
        case KLV_BYTES:
            append_bytes(out, v.v.bytes, static_cast<size_t>(item.length));
            break;
        default:
            out += "null";
            break;
    }
}

}  // namespace

void append_set_line(std::string& out, int rc, const klv_item* const* items, int64_t time_us,
                     std::string_view leading) {
    out += '{';
    out += leading;
    out += "\"rc\":";
    append_integer(out, rc);
    out += ",\"items\":{";
    bool first = true;
    for (int tag = 0; tag < MISB_TAG_COUNT; ++tag) {
        const klv_item* item = items[tag];
        if (!item) continue;
        if (!first) out += ',';
        first = false;
        out += '"';
        append_integer(out, item->tag);
        out += "\":";
        append_value(out, *item);
    }
    out += "},\"record\":";
    // The record comes as the camera batches it, behind a '[': the line takes the object alone.
    const size_t record_at = out.size();
    if (append_klv_record(out, '[', items, time_us))
        out.erase(record_at, 1);
    else
        out += "null";
    out += "}\n";
}

}  // namespace zarn::urlcam
