// The record's number formatting must print exactly what printf prints.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "fixed_format.hpp"

namespace {

std::string printf_fixed(double v, int precision, int width) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%0*.*f", width, precision, v);
    return buf;
}

std::string fast_fixed(double v, int precision, int width) {
    std::string out;
    zarn::urlcam::append_fixed(out, v, precision, width);
    return out;
}

// The formats the record uses.
constexpr std::pair<int, int> kFormats[] = {{6, 0}, {5, 9}, {1, 0}, {1, 5}, {1, 4}};

TEST(FixedFormat, TrickyValuesMatchPrintf) {
    const double values[] = {0.0,
                             -0.0,
                             0.05,
                             0.15,
                             0.25,
                             0.35,
                             2.5,
                             -2.5,
                             0.0000005,
                             0.0000015,
                             0.00000049999999999999999,
                             1e-7,
                             -1e-7,
                             5e-324,
                             -5e-324,
                             2.2250738585072014e-308,
                             0.999999949999,
                             9.99995,
                             99.95,
                             359.99999999,
                             38.88976,
                             -77.03653,
                             1523.4f,
                             19000.0,
                             4294967295.0,
                             999999999999.9999,
                             1e12,
                             -1e12,
                             1e300,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (double v : values)
        for (const auto& [precision, width] : kFormats)
            EXPECT_EQ(fast_fixed(v, precision, width), printf_fixed(v, precision, width))
                << v << " %0" << width << "." << precision << "f";
}

// Random doubles of every magnitude the record meets, and exact binary ties (k / 2^n), against printf.
TEST(FixedFormat, RandomValuesMatchPrintf) {
    std::mt19937_64 rng(20240102);
    std::uniform_real_distribution<double> exponent(-12.0, 12.5);
    std::uniform_int_distribution<int> sign(0, 1);
    for (int i = 0; i < 200000; ++i) {
        double v = std::pow(10.0, exponent(rng));
        if (sign(rng)) v = -v;
        if (i % 4 == 0) v = std::ldexp(std::round(std::ldexp(v, 20)), -20);  // a tie at some precision
        const auto& [precision, width] = kFormats[i % std::size(kFormats)];
        ASSERT_EQ(fast_fixed(v, precision, width), printf_fixed(v, precision, width))
            << std::bit_cast<uint64_t>(v) << " %0" << width << "." << precision << "f";
    }
}

TEST(FixedFormat, IntegersMatchPrintf) {
    const long long values[] = {0,
                                7,
                                40,
                                147,
                                255,
                                -5,
                                -10,
                                -128,
                                2024,
                                123456,
                                99999,
                                -2147483648LL,
                                std::numeric_limits<long long>::min(),
                                std::numeric_limits<long long>::max()};
    for (long long v : values) {
        for (int width : {0, 2, 3, 4, 6}) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%0*lld", width, v);
            std::string out;
            zarn::urlcam::append_int(out, v, width);
            EXPECT_EQ(out, buf) << v << " width " << width;
        }
    }
}

}  // namespace
