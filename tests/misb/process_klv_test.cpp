// process_klv: the local sets of KLV packets become records in ana_str, as the next video frame carries them.
#include <gtest/gtest.h>
#include <jansson.h>

#include <memory>
#include <string>
#include <vector>

#include "json.hpp"
#include "klv_fixtures.hpp"
#include "urlcam_klv.hpp"
#include "zarn/logger.h"

namespace {

using zarn::test::be16;
using zarn::test::be32;
using zarn::test::Bytes;
using zarn::test::local_set;
using zarn::test::time_stamp;
using zarn::test::version;
using zarn::urlcam::CameraShared;
using zarn::urlcam::process_klv;

constexpr int64_t kTime = 1704164645123456;  // 2024-01-02T03:04:05.123456Z

std::string fixture(const std::string& name) {
    return std::string(ZARN_FIXTURES_DIR) + "/klv/" + name;
}

using zarn::test::Json;

class ProcessKlv : public ::testing::Test {
  protected:
    ProcessKlv() {
        state.objid = "1a2b";
        state.klv_clock = [this](int stream_index) {
            clock_streams.push_back(stream_index);
            return kTime;
        };
    }

    void process(const Bytes& packet, int stream_index = 2) {
        process_klv(state, packet.data(), static_cast<int>(packet.size()), stream_index);
        for (const klv_item* item : state.klv_items) EXPECT_EQ(item, nullptr);  // freed after every set
    }
    std::string collected() const {
        return std::string(zarn_str_buffer(state.ana_str), zarn_str_strlen(state.ana_str));
    }
    // ana_str closed as the video frame closes it, parsed; null when it is empty or not JSON.
    Json records() const {
        if (collected().empty()) return Json();
        Json array = zarn::test::parse_json(collected() + "]");
        EXPECT_TRUE(array) << collected();
        return array;
    }

    CameraShared state;
    std::vector<int> clock_streams;
};

// A set with a sensor position and the given version (so that records can be told apart).
Bytes position_set(uint8_t ver) {
    return local_set({time_stamp(), {13, be32(0x20000000)}, {14, be32(0x20000000)}, version(ver)});
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(ProcessKlv, TwoSetsInOnePacketGiveTwoRecords) {
    process(cat(position_set(6), position_set(7)));
    Json array = records();
    ASSERT_TRUE(array);
    EXPECT_EQ(json_array_size(array.get()), 2u);
    EXPECT_EQ(collected().front(), '[');
    EXPECT_EQ(clock_streams, (std::vector<int>{2, 2}));
    EXPECT_NE(collected().find("\"pts\":\"20240102030405.123456\""), std::string::npos);
}

TEST_F(ProcessKlv, RecordsOfLaterPacketsFollowWithAComma) {
    process(position_set(6));
    process(position_set(6));
    Json array = records();
    ASSERT_TRUE(array);
    EXPECT_EQ(json_array_size(array.get()), 2u);
}

TEST_F(ProcessKlv, PacketsWithoutARecord) {
    const Bytes good = position_set(6);
    Bytes no_key = good;
    no_key[0] = 0x07;
    process(Bytes(good.begin(), good.begin() + 16));  // 16 bytes: too short
    process(no_key);
    process(local_set({time_stamp(), version()}));  // time, version and checksum only
    EXPECT_EQ(collected(), "");
}

// A set that gives no record still lets the packet go on; a failing set stops it after its own record.
TEST_F(ProcessKlv, ResultOfEachSetDecidesWhetherThePacketGoesOn) {
    process(cat(local_set({time_stamp(), version()}), position_set(6)));
    Json array = records();
    ASSERT_TRUE(array);
    EXPECT_EQ(json_array_size(array.get()), 1u);

    zarn_str_reset(state.ana_str);
    Bytes bad = position_set(6);
    bad[20] ^= 0x01;  // wrong checksum: recorded, then the rest of the packet is dropped
    process(cat(bad, position_set(7)));
    array = records();
    ASSERT_TRUE(array);
    EXPECT_EQ(json_array_size(array.get()), 1u);
}

TEST_F(ProcessKlv, TransportStreamPacketsBuildARecordEach) {
    for (const Bytes& packet : zarn::test::data_stream_packets(fixture("h264_klv.ts"))) process(packet);
    Json array = records();
    ASSERT_TRUE(array);
    ASSERT_EQ(json_array_size(array.get()), 30u);
    // Decoding stops at tag 96, before the sensor position and heading: the alternate platform gives the
    // position.
    json_t* record = json_array_get(array.get(), 0);
    json_t* opt = json_object_get(
        json_object_get(json_object_get(json_object_get(record, "list"), "0"), "visual"), "opt");
    std::vector<std::string> def;
    json_t* names = json_object_get(opt, "def");
    for (size_t i = 0; i < json_array_size(names); ++i)
        def.emplace_back(json_string_value(json_array_get(names, i)));
    EXPECT_EQ(
        def, (std::vector<std::string>{"Bounding box", "Geo", "Air speed", "Air temperature", "Wind speed"}));
    EXPECT_EQ(json_array_size(json_object_get(opt, "geo")), 3u);
}

TEST_F(ProcessKlv, VerboseAndDebugLines) {
    static std::vector<std::string> lines;
    lines.clear();
    zarn_log_set_sink([](int, const char* line, void*) { lines.emplace_back(line); }, nullptr);
    const int saved_debug = option_debug;
    option_debug = 10;
    state.verbose = 1;
    const Bytes packet = zarn::test::read_binary(fixture("short_set.bin"));
    process(packet, 3);
    option_debug = saved_debug;
    zarn_log_set_sink(nullptr, nullptr);

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[00001a2b] KLV3, size: 44, data: '06 0e 2b 34 02 0b "), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(" ba 2f '"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("process_klv: [00001a2b] unpack_misb() return 44, pkt->size=44, pos=0"),
              std::string::npos)
        << lines[1];
}

TEST_F(ProcessKlv, WithoutAClockRecordsTakeTheWallClock) {
    state.klv_clock = nullptr;
    const uint64_t before = get_timestamp();
    process(position_set(6));
    const uint64_t after = get_timestamp();
    Json array = records();
    ASSERT_TRUE(array);
    const std::string pts = json_string_value(json_object_get(json_array_get(array.get(), 0), "pts"));
    // pts is YYYYMMDDhhmmss.uuuuuu; compare the whole seconds through the C library.
    auto text_of = [](uint64_t us) {
        const time_t secs = static_cast<time_t>(us / 1000000);
        tm t{};
        gmtime_r(&secs, &t);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &t);
        return std::string(buf);
    };
    const std::string seconds = pts.substr(0, 14);
    EXPECT_TRUE(seconds == text_of(before) || seconds == text_of(after)) << pts;
}

}  // namespace
