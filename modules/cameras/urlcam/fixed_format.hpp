// Fast fixed-point formatting of doubles, equal to printf's "%0<width>.<precision>f": the decimal is rounded
// from the exact binary value, ties to even, as the C library does. The analytics record writes a dozen
// numbers per local set, and the C library's formatter would cost several times the decoding of the set.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace zarn::urlcam {

namespace detail {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the n lowest decimal digits of v (n fixed, leading zeros kept) ending just before `end`.
inline char* write_digits_backwards(char* end, uint64_t v, int n) {
    for (; n >= 2; n -= 2) {
        const unsigned pair = static_cast<unsigned>(v % 100);
        v /= 100;
        end -= 2;
        std::memcpy(end, kDigitPairs + 2 * pair, 2);
    }
    if (n) *--end = static_cast<char>('0' + v % 10);
    return end;
}

// Writes v (at least one digit) ending just before `end`.
inline char* write_integer_backwards(char* end, uint64_t v) {
    while (v >= 100) {
        const unsigned pair = static_cast<unsigned>(v % 100);
        v /= 100;
        end -= 2;
        std::memcpy(end, kDigitPairs + 2 * pair, 2);
    }
    if (v >= 10) {
        end -= 2;
        std::memcpy(end, kDigitPairs + 2 * v, 2);
    } else {
        *--end = static_cast<char>('0' + v);
    }
    return end;
}

inline void append_fixed_slow(std::string& out, double v, int precision, int width) {
    const int n = std::snprintf(nullptr, 0, "%0*.*f", width, precision, v);
    if (n <= 0) return;
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) + 1);
    std::snprintf(out.data() + at, static_cast<size_t>(n) + 1, "%0*.*f", width, precision, v);
    out.resize(at + static_cast<size_t>(n));
}

}  // namespace detail

// Appends v as printf's "%0<width>.<Precision>f" (width 0: no padding). The fast path covers magnitudes below
// 1e12 and widths up to 32; huge and non-finite values go through snprintf.
template <int Precision>
inline void append_fixed(std::string& out, double v, int width = 0) {
    static_assert(Precision >= 0 && Precision <= 6);
    constexpr uint64_t kScale = Precision == 0   ? 1
                                : Precision == 1 ? 10
                                : Precision == 2 ? 100
                                : Precision == 3 ? 1000
                                : Precision == 4 ? 10000
                                : Precision == 5 ? 100000
                                                 : 1000000;
    const double magnitude = std::fabs(v);
    if (!(magnitude < 1e12) || width < 0 || width > 32)
        return detail::append_fixed_slow(out, v, Precision, width);

    // magnitude = mantissa / 2^shift exactly; below 1e12 the shift is at least 13.
    const uint64_t bits = std::bit_cast<uint64_t>(magnitude);
    const int biased = static_cast<int>(bits >> 52);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    int shift = 1074;
    if (biased != 0) {
        mantissa |= uint64_t{1} << 52;
        shift = 1075 - biased;
    }
    // scaled < 2^73; its quotient by 2^shift, rounded half to even, is the number to print times
    // 10^Precision.
    uint64_t digits = 0;
    if (shift < 128) {
        const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * kScale;
        unsigned __int128 quotient = scaled >> shift;
        const unsigned __int128 rest = scaled - (quotient << shift);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        if (rest > half || (rest == half && (quotient & 1))) ++quotient;
        digits = static_cast<uint64_t>(quotient);
    }

    char buf[64];
    char* const end = buf + sizeof buf;
    char* p = end;
    if constexpr (Precision > 0) {
        p = detail::write_digits_backwards(p, digits % kScale, Precision);
        *--p = '.';
    }
    p = detail::write_integer_backwards(p, digits / kScale);
    const bool negative = std::signbit(v);
    const int length = static_cast<int>(end - p) + (negative ? 1 : 0);
    if (negative) out.push_back('-');
    if (width > length) out.append(static_cast<size_t>(width - length), '0');
    out.append(p, end);
}

// The same with the precision chosen at run time (0 to 6 take the fast path).
inline void append_fixed(std::string& out, double v, int precision, int width = 0) {
    switch (precision) {
        case 0:
            return append_fixed<0>(out, v, width);
        case 1:
            return append_fixed<1>(out, v, width);
        case 2:
            return append_fixed<2>(out, v, width);
        case 3:
            return append_fixed<3>(out, v, width);
        case 4:
            return append_fixed<4>(out, v, width);
        case 5:
            return append_fixed<5>(out, v, width);
        case 6:
            return append_fixed<6>(out, v, width);
        default:
            return detail::append_fixed_slow(out, v, precision, width);
    }
}

// printf's "%0<width>d".
inline void append_int(std::string& out, long long v, int width = 0) {
    char tmp[24];
    int n = 0;
    unsigned long long magnitude =
        v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        tmp[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (v < 0) out.push_back('-');
    for (int pad = width - n - (v < 0 ? 1 : 0); pad > 0; --pad) out.push_back('0');
    while (n > 0) out.push_back(tmp[--n]);
}

}  // namespace zarn::urlcam
