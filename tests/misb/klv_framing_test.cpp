// KLV framing: where a local set of a byte stream ends, and why it cannot be framed.
#include <gtest/gtest.h>

#include <string>

#include "klv_fixtures.hpp"
#include "misb/klv_framing.hpp"

namespace {

using zarn::misb::frame_local_set;
using zarn::misb::SetFraming;
using zarn::misb::SetPart;
using zarn::test::Bytes;

constexpr uint64_t kLimit = 1000;

Bytes key_then(const Bytes& rest) {
    Bytes out(zarn::misb::kUniversalKey.begin(), zarn::misb::kUniversalKey.end());
    for (uint8_t b : rest) out.push_back(b);
    return out;
}

// Every stream prefix of a set (key, long-form length of two bytes, five value bytes, and a byte of the next
// set) either waits for the part it cuts or frames the whole set.
TEST(KlvFraming, EveryPrefixOfASetWaitsForTheRest) {
    const Bytes stream = key_then({0x82, 0x00, 0x05, 1, 2, 3, 4, 5, 0x06});
    for (size_t n = 0; n <= stream.size(); ++n) {
        SCOPED_TRACE(n);
        const auto frame = frame_local_set(stream.data(), n, kLimit);
        if (n >= 24) {
            EXPECT_EQ(frame.status, SetFraming::complete);
            EXPECT_EQ(frame.size, 24u);
            continue;
        }
        EXPECT_EQ(frame.status, SetFraming::incomplete);
        const SetPart expected = n < 16    ? SetPart::key
                                 : n == 16 ? SetPart::length
                                 : n < 19  ? SetPart::length_field
                                           : SetPart::value;
        EXPECT_EQ(frame.missing, expected);
        if (expected == SetPart::value) {
            EXPECT_EQ(frame.declared, 5u);
            EXPECT_EQ(frame.header, 19u);
        }
    }
}

TEST(KlvFraming, Table) {
    struct Case {
        const char* name;
        Bytes bytes;
        SetFraming status;
        size_t size;
    };
    Bytes bad_key = key_then({0x00});
    bad_key[3] = 0x35;
    const Case cases[] = {
        {"short form", key_then({0x02, 7, 8, 9}), SetFraming::complete, 19},
        {"empty value", key_then({0x00}), SetFraming::complete, 17},
        {"0x80 alone is zero", key_then({0x80, 1}), SetFraming::complete, 17},
        {"long form", key_then({0x81, 0x01, 7}), SetFraming::complete, 19},
        {"eight length bytes", key_then({0x88, 0, 0, 0, 0, 0, 0, 0, 0x01, 7}), SetFraming::complete, 26},
        {"nine length bytes", key_then({0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 7}), SetFraming::too_long, 0},
        {"declared over the limit", key_then({0x82, 0x03, 0xE9}), SetFraming::too_long, 0},
        {"declared at the limit", key_then(Bytes{0x82, 0x03, 0xE8}), SetFraming::incomplete, 0},
        {"largest length", key_then({0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         SetFraming::too_long, 0},
        {"wrong key byte", bad_key, SetFraming::not_a_set, 0},
        {"wrong first byte, cut", {0x07}, SetFraming::not_a_set, 0},
        {"text", zarn::test::text("not a local set"), SetFraming::not_a_set, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frame = frame_local_set(c.bytes.data(), c.bytes.size(), kLimit);
        EXPECT_EQ(frame.status, c.status);
        EXPECT_EQ(frame.size, c.size);
    }
}

TEST(KlvFraming, UniversalKeyMatch) {
    const Bytes key = key_then({});
    EXPECT_EQ(zarn::misb::universal_key_match(key.data(), 0), 0u);
    EXPECT_EQ(zarn::misb::universal_key_match(key.data(), 7), 7u);
    EXPECT_EQ(zarn::misb::universal_key_match(key.data(), 16), 16u);
    EXPECT_TRUE(zarn::misb::starts_with_universal_key(key.data(), 16));
    EXPECT_FALSE(zarn::misb::starts_with_universal_key(key.data(), 15));
    Bytes other = key;
    other[9] = 0;
    EXPECT_EQ(zarn::misb::universal_key_match(other.data(), other.size()), 9u);
    EXPECT_FALSE(zarn::misb::starts_with_universal_key(other.data(), other.size()));
}

}  // namespace
