// Frames: ownership modes of the slots, destructors and their order, chains, times, key flags, names.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "media_support.hpp"
#include "zarn/ao2.h"
#include "zarn/frame.h"
#include "zarn/memory.h"

namespace {

using zarn::test::FrameRef;

// An ao2 object that notes its destruction in a log.
struct Tracked {
    std::vector<std::string>* log;
    const char* name;
};
void tracked_destroyed(void* obj) {
    auto* t = static_cast<Tracked*>(obj);
    t->log->push_back(std::string("released ") + t->name);
}
void* tracked(std::vector<std::string>& log, const char* name) {
    auto* t = static_cast<Tracked*>(ao2_alloc(sizeof(Tracked), tracked_destroyed));
    t->log = &log;
    t->name = name;
    return t;
}

TEST(Frame, SlotModesReleaseTheirData) {
    std::vector<std::string> log;
    char borrowed[4] = "abc";
    void* kept_object = tracked(log, "borrowed object");
    {
        FrameRef f(zarn_frame_alloc("cam", ZARN_FRAME_VIDEO));
        ASSERT_NE(f.get(), nullptr);
        EXPECT_EQ(zarn_frame_set_data(f.get(), 0, borrowed, 3, ZARN_FRAME_DATA_BORROWED), 0);
        EXPECT_EQ(zarn_frame_set_data(f.get(), 1, zarn_malloc(100), 100, ZARN_FRAME_DATA_HEAP), 0);
        EXPECT_EQ(zarn_frame_set_data(f.get(), 2, tracked(log, "slot 2"), 8, ZARN_FRAME_DATA_AO2), 0);
        EXPECT_EQ(zarn_frame_set_data(f.get(), 3, kept_object, 8, ZARN_FRAME_DATA_BORROWED), 0);
        size_t size = 0;
        EXPECT_EQ(zarn_frame_get_data(f.get(), 0, &size), borrowed);
        EXPECT_EQ(size, 3u);
        EXPECT_TRUE(log.empty());
    }
    EXPECT_EQ(log, std::vector<std::string>{"released slot 2"});
    EXPECT_EQ(ao2_ref_count(kept_object), 1);  // a borrowed object keeps its reference
    ao2_ref(kept_object, -1);
    EXPECT_STREQ(borrowed, "abc");
}

TEST(Frame, ReplacingASlotReleasesThePreviousDataOnce) {
    std::vector<std::string> log;
    FrameRef f(zarn_frame_alloc(nullptr, ZARN_FRAME_VIDEO));
    zarn_frame_set_data(f.get(), 0, tracked(log, "first"), 1, ZARN_FRAME_DATA_AO2);
    zarn_frame_set_data(f.get(), 0, tracked(log, "second"), 1, ZARN_FRAME_DATA_AO2);
    EXPECT_EQ(log, std::vector<std::string>{"released first"});
    zarn_frame_set_data(f.get(), 0, nullptr, 0, ZARN_FRAME_DATA_BORROWED);
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(zarn_frame_get_data(f.get(), 0, nullptr), nullptr);

    // The same heap block or picture given again stays alive (a sanitizer build sees any early free).
    void* block = zarn_malloc(16);
    zarn_frame_set_data(f.get(), 1, block, 16, ZARN_FRAME_DATA_HEAP);
    zarn_frame_set_data(f.get(), 1, block, 8, ZARN_FRAME_DATA_HEAP);
    static_cast<char*>(zarn_frame_get_data(f.get(), 1, nullptr))[7] = 1;
    AVFrame* picture = av_frame_alloc();
    zarn_frame_set_data(f.get(), 1, picture, 0, ZARN_FRAME_DATA_AVFRAME);
    zarn_frame_set_data(f.get(), 1, picture, 0, ZARN_FRAME_DATA_AVFRAME);
    EXPECT_EQ(static_cast<AVFrame*>(zarn_frame_get_data(f.get(), 1, nullptr))->width, 0);
}

TEST(Frame, BadSlotOrModeTakesNothing) {
    std::vector<std::string> log;
    FrameRef f(zarn_frame_alloc(nullptr, ZARN_FRAME_VIDEO));
    void* obj = tracked(log, "refused");
    struct Case {
        int slot;
        int mode;
    };
    for (const Case c : {Case{-1, 2}, Case{4, 2}, Case{0, 4}, Case{0, -1}}) {
        EXPECT_EQ(zarn_frame_set_data(f.get(), c.slot, obj, 1, c.mode), -1) << c.slot << "/" << c.mode;
        EXPECT_EQ(ao2_ref_count(obj), 1);
    }
    EXPECT_EQ(zarn_frame_get_data(f.get(), 4, nullptr), nullptr);
    ao2_ref(obj, -1);
    EXPECT_EQ(log.size(), 1u);
}

struct DestructorLog {
    std::vector<std::string>* log;
    const char* name;
};
void note_destructor(zarn_frame* frame, void* data) {
    auto* d = static_cast<DestructorLog*>(data);
    const bool slot_there = zarn_frame_get_data(frame, 0, nullptr) != nullptr;
    d->log->push_back(std::string(d->name) + (slot_there ? " (slot 0 still there)" : " (slot 0 gone)"));
}

TEST(Frame, DestructorsRunOnceInOrderBeforeTheSlotsAndTheChain) {
    std::vector<std::string> log;
    DestructorLog first{&log, "first destructor"};
    DestructorLog second{&log, "second destructor"};
    zarn_frame* f = zarn_frame_alloc("cam", ZARN_FRAME_VIDEO);
    zarn_frame_set_data(f, 0, tracked(log, "slot 0"), 4, ZARN_FRAME_DATA_AO2);
    EXPECT_EQ(zarn_frame_set_destructor(f, ZARN_FRAME_DESTRUCTOR_ON_FREE, note_destructor, &first), 0);
    EXPECT_EQ(zarn_frame_set_destructor(f, ZARN_FRAME_DESTRUCTOR_ON_FREE, note_destructor, &second), 0);
    EXPECT_EQ(zarn_frame_set_destructor(f, ZARN_FRAME_DESTRUCTOR_ON_FREE, nullptr, &second), -1);
    zarn_frame* next = zarn_frame_alloc("cam", ZARN_FRAME_AUDIO);
    zarn_frame_set_data(next, 0, tracked(log, "next frame's slot 0"), 4, ZARN_FRAME_DATA_AO2);
    ASSERT_EQ(zarn_frame_set_next(f, next), 0);

    ao2_ref(f, +1);  // a second holder, as when the host keeps a delivered frame
    ao2_ref(f, -1);
    EXPECT_TRUE(log.empty());
    ao2_ref(f, -1);
    EXPECT_EQ(log, (std::vector<std::string>{"first destructor (slot 0 still there)",
                                             "second destructor (slot 0 still there)", "released slot 0",
                                             "released next frame's slot 0"}));
}

TEST(Frame, ChainsLinkReleaseAndRefuseCycles) {
    std::vector<std::string> log;
    zarn_frame* a = zarn_frame_alloc(nullptr, ZARN_FRAME_AUDIO);
    zarn_frame* b = zarn_frame_alloc(nullptr, ZARN_FRAME_AUDIO);
    zarn_frame* c = zarn_frame_alloc(nullptr, ZARN_FRAME_AUDIO);
    zarn_frame_set_data(c, 0, tracked(log, "c"), 1, ZARN_FRAME_DATA_AO2);
    EXPECT_EQ(zarn_frame_get_last(a), a);
    ASSERT_EQ(zarn_frame_set_next(a, b), 0);
    ASSERT_EQ(zarn_frame_set_next(zarn_frame_get_last(a), c), 0);
    EXPECT_EQ(zarn_frame_get_next(a), b);
    EXPECT_EQ(zarn_frame_get_next(b), c);
    EXPECT_EQ(zarn_frame_get_last(a), c);
    EXPECT_EQ(zarn_frame_get_next(c), nullptr);

    // Linking back into the chain would make a cycle: refused, the caller keeps its reference.
    ao2_ref(a, +1);
    EXPECT_EQ(zarn_frame_set_next(c, a), -1);
    EXPECT_EQ(zarn_frame_set_next(a, a), -1);
    EXPECT_EQ(ao2_ref_count(a), 2);
    ao2_ref(a, -1);
    EXPECT_EQ(zarn_frame_get_next(c), nullptr);

    ao2_ref(a, -1);  // the whole chain goes with its head
    EXPECT_EQ(log, std::vector<std::string>{"released c"});
}

TEST(Frame, LongChainIsReleasedWithoutRecursion) {
    zarn_frame* head = zarn_frame_alloc(nullptr, ZARN_FRAME_AUDIO);
    zarn_frame* last = head;
    for (int i = 0; i < 200000; ++i) {
        zarn_frame* f = zarn_frame_alloc(nullptr, ZARN_FRAME_AUDIO);
        ASSERT_EQ(zarn_frame_set_next(last, f), 0);
        last = f;
    }
    ao2_ref(head, -1);  // a recursive release would overflow the stack here
}

void count_destruction(zarn_frame*, void* data) {
    ++*static_cast<std::atomic<int>*>(data);
}

TEST(Frame, ReleasedFromManyThreadsDestroyedOnce) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> destroyed{0};
        zarn_frame* f = zarn_frame_alloc("cam", ZARN_FRAME_VIDEO);
        zarn_frame_set_destructor(f, ZARN_FRAME_DESTRUCTOR_ON_FREE, count_destruction, &destroyed);
        zarn_frame_set_data(f, 0, zarn_malloc(64), 64, ZARN_FRAME_DATA_HEAP);
        zarn_frame* next = zarn_frame_alloc("cam", ZARN_FRAME_AUDIO);
        zarn_frame_set_next(f, next);
        std::vector<std::thread> holders;
        for (int t = 0; t < 4; ++t) {
            ao2_ref(f, +1);  // each receiver holds its own reference
            holders.emplace_back([f] {
                EXPECT_NE(zarn_frame_get_data(f, 0, nullptr), nullptr);
                ao2_ref(f, -1);
            });
        }
        ao2_ref(f, -1);
        for (auto& h : holders) h.join();
        EXPECT_EQ(destroyed.load(), 1);
    }
}

TEST(Frame, TimesInMicrosecondsAndTimeval) {
    struct Case {
        int64_t usec;
        time_t sec;
        suseconds_t sub;
    };
    const Case cases[] = {{1700000000123456, 1700000000, 123456},
                          {0, 0, 0},
                          {999999, 0, 999999},
                          {-1, -1, 999999},
                          {-1000000, -1, 0},
                          {-1500000, -2, 500000}};
    FrameRef f(zarn_frame_alloc(nullptr, ZARN_FRAME_VIDEO));
    EXPECT_EQ(zarn_frame_get_pts_usec(f.get()), 0);
    for (const auto& c : cases) {
        zarn_frame_set_pts_usec(f.get(), c.usec);
        const timeval tv = zarn_frame_get_pts(f.get());
        EXPECT_EQ(tv.tv_sec, c.sec) << c.usec;
        EXPECT_EQ(tv.tv_usec, c.sub) << c.usec;
        zarn_frame_set_pts_usec(f.get(), 42);
        zarn_frame_set_pts(f.get(), timeval{c.sec, c.sub});
        EXPECT_EQ(zarn_frame_get_pts_usec(f.get()), c.usec);
    }
}

TEST(Frame, ObjidKindTypeAndCodec) {
    std::string objid = "camera-7";
    FrameRef f(zarn_frame_alloc(objid.c_str(), ZARN_FRAME_VIDEO));
    objid[0] = 'X';  // the frame has its own copy
    EXPECT_STREQ(zarn_frame_get_objid(f.get()), "camera-7");
    zarn_frame_set_objid(f.get(), "other");
    EXPECT_STREQ(zarn_frame_get_objid(f.get()), "other");
    zarn_frame_set_objid(f.get(), nullptr);
    EXPECT_EQ(zarn_frame_get_objid(f.get()), nullptr);
    EXPECT_EQ(zarn_frame_get_codec(f.get()), -1);
    zarn_frame_set_codec(f.get(), ZARN_CODEC_H265);
    EXPECT_EQ(zarn_frame_get_codec(f.get()), ZARN_CODEC_H265);

    struct Kind {
        int kind;
        int type;
    };
    for (const Kind k : {Kind{ZARN_FRAME_RAW, 0}, Kind{ZARN_FRAME_VIDEO, 0}, Kind{ZARN_FRAME_AUDIO, 1}}) {
        FrameRef g(zarn_frame_alloc(nullptr, k.kind));
        EXPECT_EQ(zarn_frame_get_kind(g.get()), k.kind);
        EXPECT_EQ(zarn_frame_get_type(g.get()), k.type) << k.kind;  // 1 is FFmpeg's audio media type
    }

    struct Name {
        int codec;
        const char* text;
    };
    for (const Name n : {Name{0, "mjpeg"}, Name{3, "aac"}, Name{4, "h264"}, Name{7, "h265"},
                         Name{1, "unknown"}, Name{-1, "unknown"}, Name{99, "unknown"}})
        EXPECT_STREQ(zarn_codec_to_string(n.codec), n.text);
}

std::vector<uint8_t> timestamp_unit(uint8_t b0, uint8_t b1) {
    const std::string text = "ZATime: 1700000000.123456";
    std::vector<uint8_t> u = {0, 0, 0, 1, b0, b1, static_cast<uint8_t>(text.size())};
    for (char ch : text) u.push_back(static_cast<uint8_t>(ch));
    u.push_back(0x3b);
    return u;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    for (uint8_t x : b) a.push_back(x);  // (insert trips a false array-bounds warning of GCC 12)
    return a;
}

TEST(Frame, KeyFlagFromPayloadOrSetExplicitly) {
    const auto h264_ts = timestamp_unit(0x06, 0x05);
    const auto h265_ts = timestamp_unit(0x4f, 0x05);
    struct Case {
        const char* what;
        int kind;
        int codec;
        std::vector<uint8_t> payload;
        int set;  // -1: not set
        int key;
    };
    const Case cases[] = {
        {"h264 idr after timestamp", 1, 4, cat(h264_ts, {0, 0, 0, 1, 0x65, 0x88, 0x84}), -1, 1},
        {"h264 non-idr", 1, 4, cat(h264_ts, {0, 0, 0, 1, 0x41, 0x9a}), -1, 0},
        {"h264 sps pps idr, 3-byte codes",
         1,
         4,
         {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88},
         -1,
         1},
        {"h264 first slice decides", 1, 4, {0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x65, 0x88}, -1, 0},
        {"h265 idr_w_radl", 1, 7, cat(h265_ts, {0, 0, 0, 1, 0x40, 1, 0x0c, 0, 0, 0, 1, 0x26, 1, 0xaf}), -1,
         1},
        {"h265 cra", 1, 7, {0, 0, 0, 1, 0x2a, 0x01, 0xaf}, -1, 1},
        {"h265 trail_r", 1, 7, cat(h265_ts, {0, 0, 0, 1, 0x02, 0x01, 0xd0}), -1, 0},
        {"mjpeg", 1, 0, {0xff, 0xd8, 0xff}, -1, 1},
        {"audio never", 10, 4, {0, 0, 0, 1, 0x65, 0x88}, -1, 0},
        {"audio set", 10, 3, {0xff, 0xf1}, 1, 0},
        {"set off on an idr", 1, 4, {0, 0, 0, 1, 0x65, 0x88}, 0, 0},
        {"set on", 1, 4, {0, 0, 0, 1, 0x41, 0x9a}, 1, 1},
        {"no payload", 1, 4, {}, -1, 0},
        {"truncated start code", 1, 4, {0, 0}, -1, 0},
        {"unknown codec", 1, 5, {0, 0, 0, 1, 0x65}, -1, 0},
    };
    for (const auto& c : cases) {
        FrameRef f(zarn_frame_alloc(nullptr, c.kind));
        zarn_frame_set_codec(f.get(), c.codec);
        std::vector<uint8_t> payload = c.payload;  // exact size: a sanitizer build sees reads past it
        if (!payload.empty())
            zarn_frame_set_data(f.get(), 0, payload.data(), payload.size(), ZARN_FRAME_DATA_BORROWED);
        if (c.set >= 0) zarn_frame_set_key(f.get(), c.set);
        EXPECT_EQ(zarn_frame_is_key(f.get()), c.key) << c.what;
    }
}

}  // namespace
