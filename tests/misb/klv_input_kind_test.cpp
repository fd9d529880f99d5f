// How the "klv decode" command tells raw local sets from containers and URLs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "klv_fixtures.hpp"
#include "klv_media_input.hpp"
#include "klv_packet_sets.hpp"

namespace {

using zarn::urlcam::KlvInputKind;

std::vector<uint8_t> ts_packets(size_t count, size_t size = 188, size_t sync_at = 0) {
    std::vector<uint8_t> bytes(count * size, 0xFF);
    for (size_t i = 0; i < count; ++i) bytes[i * size + sync_at] = 0x47;
    return bytes;
}

TEST(KlvInputKind, ByContent) {
    struct Case {
        const char* name;
        std::vector<uint8_t> head;
        KlvInputKind kind;
    };
    std::vector<uint8_t> broken = ts_packets(4);
    broken[376] = 0x00;
    const Case cases[] = {
        {"universal key", {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B}, KlvInputKind::local_sets},
        {"MPEG-TS", ts_packets(4), KlvInputKind::media},
        {"one TS packet and a byte of the next", ts_packets(2), KlvInputKind::media},
        {"M2TS", ts_packets(3, 192, 4), KlvInputKind::media},
        {"sync lost at the third packet", broken, KlvInputKind::local_sets},
        {"a lone sync byte", {0x47, 0x40, 0x00}, KlvInputKind::local_sets},
        {"text", {'h', 'e', 'l', 'l', 'o'}, KlvInputKind::local_sets},
        {"nothing", {}, KlvInputKind::local_sets},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zarn::urlcam::classify_klv_bytes(c.head.data(), c.head.size()), c.kind) << c.name;
}

TEST(KlvInputKind, UrlsByName) {
    for (const char* url :
         {"udp://127.0.0.1:5000", "http://host/a.ts", "rtsp://u:p@h/x", "srt+x://h", "file:a.ts", "pipe:0"})
        EXPECT_TRUE(zarn::urlcam::names_stream_url(url)) << url;
    for (const char* path : {"a.ts", "/tmp/x.klv", "-", "://x", "1x://y", "dir/a://b", "a b://c"})
        EXPECT_FALSE(zarn::urlcam::names_stream_url(path)) << path;
}

// A packet's sets each get the stream and time; bytes after the last whole set are left out and said so.
TEST(KlvPacketSets, LinesLedByStreamAndTime) {
    const auto set = zarn::test::local_set({zarn::test::time_stamp(), zarn::test::version()});
    std::vector<uint8_t> packet = set;
    packet.insert(packet.end(), set.begin(), set.end());
    packet.insert(packet.end(), set.begin(), set.begin() + 20);
    std::string out;
    auto r = zarn::urlcam::append_packet_sets(out, packet.data(), packet.size(), 3, 1234567, 0);
    EXPECT_EQ(r.sets, 2u);
    EXPECT_EQ(r.skipped, 20u);
    EXPECT_EQ(r.problem, "a local set cut short");
    EXPECT_EQ(out.rfind(R"({"stream":3,"packet_time_us":1234567,"rc":)", 0), 0u) << out;

    out.clear();
    r = zarn::urlcam::append_packet_sets(out, packet.data(), packet.size(), 1, std::nullopt, 0, 1);
    EXPECT_EQ(r.sets, 1u);
    EXPECT_EQ(r.skipped, 0u);
    EXPECT_EQ(out.rfind(R"({"stream":1,"packet_time_us":null,"rc":)", 0), 0u) << out;

    const std::vector<uint8_t> junk = {0x47, 1, 2, 3};
    out.clear();
    r = zarn::urlcam::append_packet_sets(out, junk.data(), junk.size(), 1, 5, 0);
    EXPECT_EQ(r.sets, 0u);
    EXPECT_EQ(r.skipped, 4u);
    EXPECT_TRUE(out.empty());
}

}  // namespace
