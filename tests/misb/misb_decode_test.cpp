// MISB ST 0601 decoding: real vectors, malformed and truncated sets, conversions and the checksum.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "klv_fixtures.hpp"
#include "misb/misb.h"

namespace {

using zarn::test::be16;
using zarn::test::be32;
using zarn::test::be64;
using zarn::test::Bytes;
using zarn::test::KlvItem;
using zarn::test::local_set;
using zarn::test::time_stamp;
using zarn::test::version;

std::string fixture(const std::string& name) {
    return std::string(ZARN_FIXTURES_DIR) + "/klv/" + name;
}

// The caller's array of 96 item pointers; frees what unpack_misb left in it.
struct Items {
    std::array<klv_item*, MISB_TAG_COUNT> slots{};
    Items() = default;
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    ~Items() { clear(); }
    void clear() {
        for (klv_item*& item : slots) {
            std::free(item);
            item = nullptr;
        }
    }
    // Decodes exactly the bytes of `set` (a vector of that size, so that a read past it is caught by ASan).
    int unpack(const Bytes& set) {
        clear();
        return unpack_misb(set.data(), set.size(), slots.data());
    }
    const klv_item* operator[](int tag) const { return slots[tag]; }
    std::vector<int> tags() const {
        std::vector<int> present;
        for (int tag = 0; tag < MISB_TAG_COUNT; ++tag)
            if (slots[tag]) present.push_back(tag);
        return present;
    }
};

std::string as_text(const klv_item* item) {
    return std::string(reinterpret_cast<const char*>(item->value.v.bytes), item->length);
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- real vectors ----

TEST(MisbRealVectors, AnnexExampleDecodesWithValidChecksumAndLongFormLength) {
    const Bytes set = zarn::test::read_binary(fixture("st0902_dynamic_constant.bin"));
    ASSERT_EQ(set.size(), 228u);
    Items items;
    EXPECT_EQ(items.unpack(set), 228);

    ASSERT_TRUE(items[2] && items[65] && items[1]);
    EXPECT_EQ(items[2]->value.kind, KLV_UINT64);
    EXPECT_EQ(items[2]->value.v.u64, 1231798102000000ull);
    EXPECT_EQ(items[65]->value.v.u8, 6);
    EXPECT_EQ(items[1]->value.v.u16, 0xAA43);
    struct Expected {
        int tag;
        int kind;
        double value;
        double tolerance;
    };
    // Decoded values agreed by independent decoders; float rows within single precision.
    const Expected expected[] = {
        {5, KLV_FLOAT, 159.974365, 1e-4},      {6, KLV_FLOAT, -0.431531724, 1e-7},
        {7, KLV_FLOAT, 3.405865658, 1e-6},     {13, KLV_DOUBLE, 60.176822967, 1e-9},
        {14, KLV_DOUBLE, 128.426759042, 1e-9}, {15, KLV_FLOAT, 14190.7195, 2e-3},
        {23, KLV_DOUBLE, -10.542388633, 1e-9}, {24, KLV_DOUBLE, 29.157890123, 1e-9},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE("tag " + std::to_string(e.tag));
        ASSERT_TRUE(items[e.tag]);
        ASSERT_EQ(items[e.tag]->value.kind, e.kind);
        const double v = e.kind == KLV_FLOAT ? items[e.tag]->value.v.f : items[e.tag]->value.v.d;
        EXPECT_NEAR(v, e.value, e.tolerance);
    }
    // Byte strings point into the caller's buffer.
    ASSERT_TRUE(items[3] && items[12]);
    EXPECT_EQ(as_text(items[3]), "Mission 12");
    EXPECT_EQ(as_text(items[12]), "Geodetic WGS84");
    EXPECT_GE(items[3]->value.v.bytes, set.data());
    EXPECT_LT(items[3]->value.v.bytes, set.data() + set.size());
}

TEST(MisbRealVectors, BadChecksumVariantKeepsEveryItem) {
    const Bytes good = zarn::test::read_binary(fixture("st0902_dynamic_constant.bin"));
    const Bytes bad = zarn::test::read_binary(fixture("st0902_dynamic_constant_badsum.bin"));
    Items good_items, bad_items;
    ASSERT_EQ(good_items.unpack(good), 228);
    EXPECT_EQ(bad_items.unpack(bad), -5);
    EXPECT_EQ(bad_items.tags(), good_items.tags());
    for (int tag : good_items.tags()) {
        SCOPED_TRACE("tag " + std::to_string(tag));
        EXPECT_EQ(bad_items[tag]->length, good_items[tag]->length);
        if (tag == 20 || good_items[tag]->value.kind == KLV_BYTES) continue;
        EXPECT_EQ(std::memcmp(&bad_items[tag]->value.v, &good_items[tag]->value.v, 8), 0);
    }
    EXPECT_NE(bad_items[20]->value.v.d, good_items[20]->value.v.d);
}

TEST(MisbRealVectors, ShortSet) {
    const Bytes set = zarn::test::read_binary(fixture("short_set.bin"));
    Items items;
    EXPECT_EQ(items.unpack(set), 44);
    EXPECT_EQ(items.tags(), (std::vector<int>{1, 2, 10, 65}));
    EXPECT_EQ(items[2]->value.v.u64, 0x000459F4A6AA4AA8ull);
    EXPECT_EQ(as_text(items[10]), "TEST_001");
    EXPECT_EQ(items[1]->value.v.u16, 0xBA2F);
}

// The 30 sets of the transport stream carry tags up to 142 (and 13, 14, 5 only after tag 101): decoding stops
// with -6 at tag 96, after the long items (nested local sets with long-form lengths) before it.
TEST(MisbRealVectors, TransportStreamSetsStopAtTheFirstTagAbove95) {
    const auto packets = zarn::test::data_stream_packets(fixture("h264_klv.ts"));
    ASSERT_EQ(packets.size(), 30u);
    std::vector<int> expected_tags;
    for (int tag = 2; tag <= 95; ++tag)
        if (tag != 5 && tag != 13 && tag != 14 && tag != 66) expected_tags.push_back(tag);

    Items items;
    for (size_t n = 0; n < packets.size(); ++n) {
        SCOPED_TRACE("set " + std::to_string(n + 1));
        ASSERT_GE(packets[n].size(), 2274u);
        EXPECT_EQ(items.unpack(packets[n]), -6);
        EXPECT_EQ(items.tags(), expected_tags);
        const uint64_t stamp = 0x000459F4A6AA4AA8ull + static_cast<uint64_t>(n) * 1000000ull / 30;
        EXPECT_NEAR(static_cast<double>(items[2]->value.v.u64), static_cast<double>(stamp), 1.0);
        EXPECT_EQ(items[73]->length, 190u);
        EXPECT_EQ(items[74]->length, 512u);
        EXPECT_EQ(items[95]->length, 158u);
        EXPECT_EQ(items[65]->value.v.u8, 17);
        EXPECT_EQ(items[61]->length, 1u);  // Weapon Fired, written in one byte
    }
}

// ---- malformed and truncated sets ----

// A set whose checksum is right for the bytes present but whose length field declares `declared` bytes.
Bytes with_declared_length(uint64_t declared, const std::vector<KlvItem>& items) {
    const Bytes set = local_set(items, false);
    EXPECT_LT(set[16], 0x80);
    Bytes out(set.begin(), set.begin() + 16);
    out = cat(out, zarn::test::ber(declared));
    out = cat(out, Bytes(set.begin() + 17, set.end()));
    out.push_back(0x01);
    out.push_back(0x02);
    return cat(out, be16(bcc_16(out.data(), static_cast<uint16_t>(out.size()))));
}

// Appends raw bytes inside the set: the set's length grows by their size and the checksum stays the one of
// the original set (so it no longer matches only if the decoder counts them).
Bytes with_trailing(const Bytes& set, const Bytes& tail) {
    EXPECT_LT(set[16], 0x80);
    Bytes out = cat(set, tail);
    out[16] = static_cast<uint8_t>(out[16] + tail.size());
    return out;
}

const std::vector<KlvItem> kBasic = {time_stamp(), {5, be16(0x71C2)}, version()};

struct MalformedCase {
    const char* name;
    Bytes set;
    int rc;  // 0: the set's size
    std::vector<int> tags;
};

std::vector<MalformedCase> malformed_cases() {
    const Bytes good = local_set(kBasic);
    Bytes no_key = good;
    no_key[3] ^= 0xFF;
    Bytes wrong_sum = good;
    wrong_sum[30] ^= 0x01;
    Bytes saturated(good.begin(), good.begin() + 16);
    saturated.push_back(0x89);
    saturated.insert(saturated.end(), 9, 0xFF);
    saturated = cat(saturated, Bytes(good.begin() + 17, good.end()));
    const Bytes unsigned_checksum = local_set({time_stamp(), version()}, false);
    return {
        {"valid", good, 0, {1, 2, 5, 65}},
        {"long-form set length", local_set(kBasic, true, true), 0, {1, 2, 5, 65}},
        {"no universal key", no_key, -1, {}},
        {"fewer bytes than a key", Bytes(good.begin(), good.begin() + 10), -1, {}},
        {"key only", Bytes(good.begin(), good.begin() + 16), -2, {}},
        {"zero set length", cat(Bytes(good.begin(), good.begin() + 16), {0x00}), -2, {}},
        {"indefinite set length", cat(Bytes(good.begin(), good.begin() + 16), {0x80, 0x02, 0x01}), -2, {}},
        {"length field past the end",
         cat(Bytes(good.begin(), good.begin() + 16), {0x84, 0x00, 0x01}),
         -2,
         {}},
        {"set longer than the bytes available", with_declared_length(200, kBasic), -5, {1, 2, 5, 65}},
        {"length of more than 64 bits", saturated, -5, {1, 2, 5, 65}},
        {"item value past the end", with_trailing(good, {0x03, 0x0A, 'a', 'b'}), -5, {1, 2, 5, 65}},
        {"item length field past the end", with_trailing(good, {0x03, 0x82, 0x01}), -5, {1, 2, 5, 65}},
        {"tag without a length", with_trailing(good, {0x03}), -5, {1, 2, 5, 65}},
        {"value shorter than its kind", local_set({time_stamp(), {13, be16(7)}, version()}), 0, {1, 2, 65}},
        {"empty numeric value", local_set({time_stamp(), {5, {}}, version()}), 0, {1, 2, 65}},
        {"empty byte string", local_set({time_stamp(), {3, {}}, version()}), 0, {1, 2, 3, 65}},
        {"short unscaled integers",
         local_set({time_stamp(), {61, {0x07}}, {72, be16(0x0102)}, version()}),
         0,
         {1, 2, 61, 65, 72}},
        {"one-byte checksum", with_trailing(unsigned_checksum, {0x01, 0x01, 0xAA}), -5, {1, 2, 65}},
        {"one-byte zero checksum", with_trailing(unsigned_checksum, {0x01, 0x01, 0x00}), -4, {1, 2, 65}},
        {"no time stamp", local_set({{5, be16(1)}, version()}), -2, {1, 5, 65}},
        {"no version", local_set({time_stamp(), {5, be16(1)}}), -3, {1, 2, 5}},
        {"no checksum", local_set(kBasic, false), -4, {2, 5, 65}},
        {"zero checksum", local_set({time_stamp(), version(), {1, be16(0)}}, false), -4, {1, 2, 65}},
        {"wrong checksum", wrong_sum, -5, {1, 2, 5, 65}},
        {"tag above 95", local_set({time_stamp(), {96, {1, 2, 3}}, version()}), -6, {2}},
        {"tag 255", local_set({time_stamp(), {5, be16(1)}, {255, {1}}, version()}), -6, {2, 5}},
    };
}

TEST(MisbUnpack, MalformedSetsGiveTheirCodeAndKeepEarlierItems) {
    for (const MalformedCase& c : malformed_cases()) {
        SCOPED_TRACE(c.name);
        Items items;
        EXPECT_EQ(items.unpack(c.set), c.rc ? c.rc : static_cast<int>(c.set.size()));
        EXPECT_EQ(items.tags(), c.tags);
    }
}

// Every prefix of a valid set: never a success, never a read past the bytes given (ASan watches).
TEST(MisbUnpack, EveryTruncationFails) {
    const Bytes set = local_set({time_stamp(), {3, Bytes(300, 'x')}, {13, be32(5)}, version()});
    Items items;
    for (size_t n = 0; n < set.size(); ++n) {
        const Bytes prefix(set.begin(), set.begin() + static_cast<long>(n));
        EXPECT_LT(items.unpack(prefix), 0) << n << " bytes";
    }
    EXPECT_EQ(items.unpack(set), static_cast<int>(set.size()));
}

TEST(MisbUnpack, ShortUnscaledIntegersReadTheBytesThereAre) {
    const Bytes set = local_set({time_stamp(), {61, {0x07}}, {72, be16(0x0102)}, version()});
    Items items;
    ASSERT_EQ(items.unpack(set), static_cast<int>(set.size()));
    EXPECT_EQ(items[61]->value.kind, KLV_UINT16);
    EXPECT_EQ(items[61]->value.v.u16, 7);
    EXPECT_EQ(items[72]->value.kind, KLV_UINT64);
    EXPECT_EQ(items[72]->value.v.u64, 0x0102u);
}

TEST(MisbUnpack, LongItemLengthsAndRepeatedTags) {
    const Bytes long_text(200, 'm');
    const Bytes set = local_set({time_stamp(), {3, long_text}, {5, be16(0)}, {5, be16(0xFFFF)}, version()});
    Items items;
    ASSERT_EQ(items.unpack(set), static_cast<int>(set.size()));
    EXPECT_EQ(items[3]->length, 200u);
    EXPECT_EQ(as_text(items[3]), std::string(200, 'm'));
    EXPECT_FLOAT_EQ(items[5]->value.v.f, 360.0f);  // the later item replaced the earlier one
}

TEST(MisbUnpack, ReplacesItemsLeftInTheArray) {
    Items items;
    for (int tag : {2, 5, 65}) {
        items.slots[tag] = static_cast<klv_item*>(std::calloc(1, sizeof(klv_item)));
        items.slots[tag]->tag = -1;
    }
    const Bytes set = local_set(kBasic);
    ASSERT_EQ(unpack_misb(set.data(), set.size(), items.slots.data()), static_cast<int>(set.size()));
    for (int tag : {2, 5, 65}) EXPECT_EQ(items[tag]->tag, tag);  // replaced, the old ones freed (LSan)
}

TEST(MisbUnpack, TwoSetsBackToBackDecodeOneAtATime) {
    const Bytes first = local_set(kBasic);
    const Bytes both = cat(first, local_set({time_stamp(5), version(7)}));
    Items items;
    EXPECT_EQ(unpack_misb(both.data(), both.size(), items.slots.data()), static_cast<int>(first.size()));
    EXPECT_EQ(items[65]->value.v.u8, 6);
}

// ---- the building blocks ----

TEST(MisbUniversalKey, CountsMatchingBytesAndStopsAtTheFirstMismatch) {
    Bytes key = local_set(kBasic);
    uint16_t sum = 0;
    size_t pos = 0;
    ASSERT_EQ(check_universal_key(&sum, &pos, key.data()), 0);
    EXPECT_EQ(pos, 16u);
    EXPECT_EQ(sum, bcc_16(key.data(), 16));

    key[5] = 0x00;
    sum = 0;
    pos = 0;
    EXPECT_EQ(check_universal_key(&sum, &pos, key.data()), -1);
    EXPECT_EQ(pos, 5u);
    EXPECT_EQ(sum, bcc_16(key.data(), 5));
}

TEST(MisbBerLength, ShortAndLongForms) {
    struct Case {
        Bytes field;
        uint64_t length;
    };
    const Case cases[] = {
        {{0x00}, 0},
        {{0x7F}, 127},
        {{0x80}, 0},
        {{0x81, 0xD2}, 210},
        {{0x82, 0x09, 0x63}, 2403},
        {{0x88, 0x01, 0, 0, 0, 0, 0, 0, 0x02}, 0x0100000000000002ull},
        {{0x89, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x02}, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Placed at an odd position so that the checksum's byte weights alternate from the other side.
        const Bytes buf = cat({0xEE}, c.field);
        uint16_t sum = 0;
        size_t pos = 1;
        EXPECT_EQ(packet_length(&sum, &pos, buf.data()), c.length);
        EXPECT_EQ(pos, buf.size());
        EXPECT_EQ(static_cast<uint16_t>(sum + 0xEE00), bcc_16(buf.data(), static_cast<uint16_t>(buf.size())));
    }
}

TEST(MisbChecksum, Bcc16) {
    const uint8_t two[] = {0x01, 0x02};
    const uint8_t three[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(bcc_16(two, 2), 0x0102);
    EXPECT_EQ(bcc_16(three, 3), 0x0402);
    EXPECT_EQ(bcc_16(two, 0), 0);
    // Over the annex example up to its checksum value: the value it carries.
    const Bytes annex = zarn::test::read_binary(fixture("st0902_dynamic_constant.bin"));
    EXPECT_EQ(bcc_16(annex.data(), static_cast<uint16_t>(annex.size() - 2)), 0xAA43);
}

struct DecodeCase {
    int row;
    Bytes raw;
    int kind;
    double value;
    double tolerance;
};

TEST(MisbDecodeValue, ScalesByTheRowOfTheIndex) {
    const DecodeCase cases[] = {
        {5, be16(0xFFFF), KLV_FLOAT, 360.0, 0},
        {5, be16(0), KLV_FLOAT, 0.0, 0},
        {6, be16(0x7FFF), KLV_FLOAT, 20.0, 0},
        {6, be16(0x8001), KLV_FLOAT, -20.0, 0},
        {15, be16(0), KLV_FLOAT, -900.0, 0},
        {15, be16(0xFFFF), KLV_FLOAT, 19000.0, 2e-3},
        {13, be32(0x7FFFFFFF), KLV_DOUBLE, 90.0, 1e-6},
        {14, be32(0x80000001), KLV_DOUBLE, -180.0, 1e-6},
        {18, be32(0xFFFFFFFF), KLV_DOUBLE, 360.0, 1e-6},
        {21, be32(0xFFFFFFFF), KLV_FLOAT, 5000000.0, 1},
        {26, be16(0x7FFF), KLV_FLOAT, 0.075, 1e-7},
        {36, {255}, KLV_FLOAT, 100.0, 0},
        {36, {0}, KLV_FLOAT, 0.0, 0},
        {51, be16(0x8001), KLV_FLOAT, -180.0, 1e-4},
        {79, be16(0x7FFF), KLV_FLOAT, 357.0, 1e-4},
        // Rows 85 to 89 and 92 store other tags; decoding uses the row of the index.
        {85, be32(0x7FFFFFFF), KLV_DOUBLE, 180.0, 1e-6},
        {88, be32(0x7FFFFFFF), KLV_DOUBLE, 90.0, 1e-6},
        {92, be32(0x80000001), KLV_DOUBLE, -90.0, 1e-6},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE("row " + std::to_string(c.row));
        klv_value result{};
        const klv_value returned = decode_value(&result, &FieldMap[c.row], c.raw.data());
        ASSERT_EQ(result.kind, c.kind);
        EXPECT_EQ(returned.kind, result.kind);
        const double v = c.kind == KLV_FLOAT ? result.v.f : result.v.d;
        EXPECT_NEAR(v, c.value, c.tolerance);
    }
}

TEST(MisbDecodeValue, UnscaledRowsKeepTheRawValue) {
    klv_value v{};
    decode_value(&v, &FieldMap[0], be16(0xAA43).data());
    EXPECT_EQ(v.kind, KLV_UINT16);
    EXPECT_EQ(v.v.u16, 0xAA43);
    decode_value(&v, &FieldMap[39], Bytes{0xF6}.data());
    EXPECT_EQ(v.kind, KLV_INT8);
    EXPECT_EQ(v.v.i8, -10);
    decode_value(&v, &FieldMap[72], be64(0x0102030405060708ull).data());
    EXPECT_EQ(v.kind, KLV_UINT64);
    EXPECT_EQ(v.v.u64, 0x0102030405060708ull);
    const Bytes name = zarn::test::text("EO");
    decode_value(&v, &FieldMap[11], name.data());
    EXPECT_EQ(v.kind, KLV_BYTES);
    EXPECT_EQ(v.v.bytes, name.data());
}

TEST(MisbFieldMap, RowsAsShipped) {
    EXPECT_EQ(std::memcmp(&FieldMap[0], &FieldMap[1], sizeof(field_def)), 0);
    const std::pair<int, uint32_t> odd_tags[] = {{85, 87}, {86, 88}, {87, 89}, {88, 82}, {89, 83}, {92, 50}};
    for (const auto& [row, tag] : odd_tags) EXPECT_EQ(FieldMap[row].tag, tag) << "row " << row;
    EXPECT_STREQ(FieldMap[15].label, "Alt");
    EXPECT_STREQ(FieldMap[15].unit, "m");
    EXPECT_EQ(FieldMap[69].label, nullptr);
    EXPECT_STREQ(FieldMap[5].unit, "\\u00B0");
    EXPECT_STREQ(FieldMap[39].unit, "\\u2103");
    EXPECT_STREQ(FieldMap[55].unit, "%%");
    EXPECT_EQ(FieldMap[3].length, 127u);
}

// ---- conversions ----

TEST(MisbConversions, EncodersRoundHalvesAwayFromZeroAndSaturate) {
    EXPECT_EQ(unsigned_dec_to_int16(360.0f, 360.0f, 0.0f), 65535);
    EXPECT_EQ(unsigned_dec_to_int16(-900.0f, 19900.0f, 900.0f), 0);
    EXPECT_EQ(unsigned_dec_to_int16(0.5f, 65535.0f, 0.0f), 1);
    EXPECT_EQ(signed_dec_to_int16(20.0f, 40.0f), 32767);
    EXPECT_EQ(signed_dec_to_int16(-20.0f, 40.0f), -32767);
    EXPECT_EQ(signed_dec_to_int16(-5.0f, 40.0f), -8192);
    EXPECT_EQ(signed_dec_to_int16(0.5f, 65534.0f), 1);
    EXPECT_EQ(signed_dec_to_int16(-0.5f, 65534.0f), -1);
    EXPECT_EQ(unsigned_dec_to_int32(360.0, 360.0f, 0.0), 4294967295u);
    EXPECT_EQ(unsigned_dec_to_int32(-1.0, 360.0f, 0.0), 0u);
    EXPECT_EQ(unsigned_dec_to_int32(1e12, 360.0f, 0.0), 4294967295u);
    EXPECT_EQ(unsigned_dec_to_int32(std::nan(""), 360.0f, 0.0), 0u);
    EXPECT_EQ(signed_dec_to_int32(90.0, 180.0f), 2147483647);
    EXPECT_EQ(signed_dec_to_int32(-180.0, 360.0f), -2147483647);
    EXPECT_EQ(signed_dec_to_int32(1e12, 360.0f), 2147483647);
    EXPECT_EQ(signed_dec_to_int32(-1e12, 360.0f), -2147483647);
}

TEST(MisbConversions, EveryRaw16BitValueSurvivesARoundTrip) {
    for (int raw = -32767; raw <= 32767; ++raw)
        ASSERT_EQ(signed_dec_to_int16(int16_to_signed_dec(static_cast<int16_t>(raw), 40.0f), 40.0f), raw);
    for (int raw = 0; raw <= 65535; ++raw)
        ASSERT_EQ(unsigned_dec_to_int16(int16_to_unsigned_dec(static_cast<uint16_t>(raw), 19900.0f, 900.0f),
                                        19900.0f, 900.0f),
                  raw);
}

TEST(MisbConversions, Raw32BitValuesSurviveARoundTrip) {
    for (int64_t raw = -2147483647; raw <= 2147483647; raw += 65521)
        ASSERT_EQ(signed_dec_to_int32(int32_to_signed_dec(static_cast<int32_t>(raw), 180.0f), 180.0f), raw);
    for (uint64_t raw = 0; raw <= 4294967295u; raw += 65521)
        ASSERT_EQ(unsigned_dec_to_int32(int32_to_unsigned_dec(static_cast<uint32_t>(raw), 360.0f, 0.0),
                                        360.0f, 0.0),
                  raw);
}

TEST(MisbTimestamp, IsTheWallClockInMicroseconds) {
    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    const uint64_t now = get_timestamp();
    gettimeofday(&after, nullptr);
    EXPECT_GE(now, static_cast<uint64_t>(before.tv_sec) * 1000000u + static_cast<uint64_t>(before.tv_usec));
    EXPECT_LE(now, static_cast<uint64_t>(after.tv_sec) * 1000000u + static_cast<uint64_t>(after.tv_usec));
}

}  // namespace
