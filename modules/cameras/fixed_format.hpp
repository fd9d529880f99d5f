// Fast fixed-point formatting of doubles, equal to printf's "%0<width>.<precision>f": the decimal is rounded
// from the exact binary value, ties to even, as the C library does. The analytics record writes a dozen numbers
// per local set, and the C library's formatter would cost several times the decoding of the set.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zarn::urlcam {

// Appends v as printf's "%0<width>.<precision>f" (width 0: no padding). The fast path covers precisions 0 to 6
// and magnitudes below 1e12; anything else (huge and non-finite values) goes through snprintf.
inline void append_fixed(std::string& out, double v, int precision, int width = 0) {
    static constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    const double magnitude = std::fabs(v);
    if (!(magnitude < 1e12) || precision < 0 || precision > 6 || width < 0 || width > 32) {
        const int n = std::snprintf(nullptr, 0, "%0*.*f", width, precision, v);
        if (n <= 0) return;
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(n) + 1);
        std::snprintf(out.data() + at, static_cast<size_t>(n) + 1, "%0*.*f", width, precision, v);
        out.resize(at + static_cast<size_t>(n));
        return;
    }

    // magnitude = mantissa / 2^shift exactly; below 1e12 the shift is at least 13.
    const uint64_t bits = std::bit_cast<uint64_t>(magnitude);
    const int biased = static_cast<int>(bits >> 52);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    int shift = 1074;
    if (biased != 0) {
        mantissa |= uint64_t{1} << 52;
        shift = 1075 - biased;
    }
    // scaled < 2^83; its quotient by 2^shift, rounded half to even, is the digits to print (< 2^60).
    const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * kPow10[precision];
    uint64_t digits = 0;
    if (shift < 128) {
        unsigned __int128 quotient = scaled >> shift;
        const unsigned __int128 rest = scaled - (quotient << shift);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        if (rest > half || (rest == half && (quotient & 1))) ++quotient;
        digits = static_cast<uint64_t>(quotient);
    }

    // Digits backwards: the fraction, the point, the integer part (at least one digit).
    char tmp[32];
    int n = 0;
    for (int i = 0; i < precision; ++i) {
        tmp[n++] = static_cast<char>('0' + digits % 10);
        digits /= 10;
    }
    if (precision > 0) tmp[n++] = '.';
    do {
        tmp[n++] = static_cast<char>('0' + digits % 10);
        digits /= 10;
    } while (digits);

    char buf[72];
    size_t len = 0;
    const bool negative = std::signbit(v);
    if (negative) buf[len++] = '-';
    for (int pad = width - n - (negative ? 1 : 0); pad > 0; --pad) buf[len++] = '0';
    while (n > 0) buf[len++] = tmp[--n];
    out.append(buf, len);
}

// printf's "%0<width>d".
inline void append_int(std::string& out, long long v, int width = 0) {
    char tmp[24];
    int n = 0;
    unsigned long long magnitude = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        tmp[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (v < 0) out.push_back('-');
    for (int pad = width - n - (v < 0 ? 1 : 0); pad > 0; --pad) out.push_back('0');
    while (n > 0) out.push_back(tmp[--n]);
}

}  // namespace zarn::urlcam
