// Video codecs: H.264 encode -> decode round trips (sizes, key flags, times), parameter sets given apart in
// slot 2, MJPEG snapshots scaled from 1080p, the KLV fixtures decoded, raw pictures from an object pool
// returned by the frame's destructor, and refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "media_support.hpp"
#include "zarn/codec.h"
#include "zarn/cxx/media.hpp"
#include "zarn/memory.h"
#include "zarn/queue.h"

namespace {

using zarn::test::FrameRef;
using zarn::test::slot;

using Encoder = zarn::cxx::VideoEncoder;
using Decoder = zarn::cxx::VideoDecoder;

const AVFrame* picture_of(const zarn_frame* f) {
    return static_cast<const AVFrame*>(zarn_frame_get_data(f, ZARN_FRAME_SLOT_DECODED, nullptr));
}

// Encodes n test pictures; returns the coded frames (each with slot 0).
std::vector<FrameRef> encode_pattern(zarn_video_encoder* enc, int w, int h, AVPixelFormat fmt, int n) {
    // Each picture is lent to the frame only for the encode call. Its pts steps by 40000 µs (25
    // fps), so picture 2 gets 1700000000080000.
    std::vector<FrameRef> out;
    for (int i = 0; i < n; ++i) {
        auto picture = zarn::test::test_picture(w, h, fmt, i);
        FrameRef f(zarn_frame_alloc("cam", ZARN_FRAME_RAW));
        zarn_frame_set_data(f.get(), ZARN_FRAME_SLOT_DECODED, picture.get(), 0, ZARN_FRAME_DATA_BORROWED);
        zarn_frame_set_pts_usec(f.get(), 1700000000000000 + i * 40000);
        EXPECT_EQ(zarn_video_encoder_encode(enc, f.get()), 0) << i;
        // The borrowed slot is cleared before `picture` is destroyed at the end of the iteration,
        // so the returned frame holds no pointer to a freed picture.
        zarn_frame_set_data(f.get(), ZARN_FRAME_SLOT_DECODED, nullptr, 0, ZARN_FRAME_DATA_BORROWED);
        out.push_back(std::move(f));
    }
    return out;
}

// A frame carrying a copy of the payload only (its key flag then comes from the payload).
FrameRef coded_frame(int codec, const std::vector<uint8_t>& payload,
                     const std::vector<uint8_t>& config = {}) {
    // Only slot 0 (and slot 2 when config is given) is filled. There is no encoder key flag, so
    // any key result has to be read from the bytes.
    FrameRef f(zarn_frame_alloc("cam", ZARN_FRAME_VIDEO));
    zarn_frame_set_codec(f.get(), codec);
    // The copy is handed to the frame with the heap flag and is not freed here, so the caller's
    // vector stays independent of the frame.
    void* copy = zarn_malloc(payload.size());
    std::copy(payload.begin(), payload.end(), static_cast<uint8_t*>(copy));
    zarn_frame_set_data(f.get(), 0, copy, payload.size(), ZARN_FRAME_DATA_HEAP);
    // An empty config leaves slot 2 unset rather than storing a zero-length buffer.
    if (!config.empty()) {
        void* c = zarn_malloc(config.size());
        std::copy(config.begin(), config.end(), static_cast<uint8_t*>(c));
        zarn_frame_set_data(f.get(), 2, c, config.size(), ZARN_FRAME_DATA_HEAP);
    }
    return f;
}

TEST(VideoCodec, H264RoundTripKeepsSizesTimesAndKeyFlags) {
    Encoder enc(zarn_video_encoder_create("cam", ZARN_CODEC_H264, 25, 1000000, 640, 360));
    ASSERT_NE(enc, nullptr);
    auto coded = encode_pattern(enc.get(), 640, 360, AV_PIX_FMT_YUV420P, 60);
    // Decode results are not all 0 here. The loop below accepts EAGAIN, but only before any
    // picture has come out.
    Decoder dec(zarn_video_decoder_create("cam", ZARN_CODEC_H264, 0, 2));
    ASSERT_NE(dec, nullptr);
    int pictures = 0;
    int waits = 0;
    int keys = 0;
    for (size_t i = 0; i < coded.size(); ++i) {
        zarn_frame* f = coded[i].get();
        const auto payload = slot(f, 0);
        ASSERT_FALSE(payload.empty()) << "zero latency: every picture comes out at once (" << i << ")";
        EXPECT_EQ(zarn_frame_get_codec(f), ZARN_CODEC_H264);
        EXPECT_EQ(zarn_frame_get_pts_usec(f), 1700000000000000 + static_cast<int64_t>(i) * 40000);
        // The flag the encoder set agrees with what the payload says.
        FrameRef plain = coded_frame(ZARN_CODEC_H264, payload);
        EXPECT_EQ(zarn_frame_is_key(f), zarn_frame_is_key(plain.get())) << i;
        keys += zarn_frame_is_key(f);
        if (i == 0) {
            EXPECT_EQ(zarn_frame_is_key(f), 1);
        }
        const int rc = zarn_video_decoder_decode(dec.get(), f);
        // An EAGAIN after the first picture fails the check, so once output starts every frame
        // must yield a picture.
        if (rc == AVERROR(EAGAIN)) {
            EXPECT_EQ(pictures, 0) << "only the first pictures wait for the decoding threads";
            ++waits;
            continue;
        }
        ASSERT_EQ(rc, 0) << i;
        const AVFrame* p = picture_of(f);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->width, 640);
        EXPECT_EQ(p->height, 360);
        ++pictures;
    }
    // With at most one wait and pictures + waits == 60, at most the very first frame can be held
    // back.
    EXPECT_LE(waits, 1);
    EXPECT_EQ(pictures + waits, 60);
    // 60 frames at 25 fps span 2.4 s. Key frames fall at frames 0 and 50, giving exactly 2.
    EXPECT_EQ(keys, 2) << "a key frame every two seconds at 25 fps";
}

// Splits an access unit into its leading parameter sets (SPS, PPS) and the rest, as the URL camera does.
void split_parameter_sets(const std::vector<uint8_t>& au, std::vector<uint8_t>& config,
                          std::vector<uint8_t>& rest) {
    // cut stays 0 when no non-parameter unit is found, leaving config empty and the whole unit in
    // rest.
    size_t cut = 0;
    // Stopping at k + 3 < size keeps au[k + 3], the NAL header byte, inside the buffer.
    for (size_t k = 0; k + 3 < au.size(); ++k) {
        if (au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 1) {
            // The low five bits are the H.264 NAL type. Types 7 and 8 are the parameter sets, and
            // the first unit of any other type ends the config.
            const int type = au[k + 3] & 0x1f;
            if (type != 7 && type != 8) {
                // When the start code is the four-byte form (00 00 00 01), cut steps back one byte
                // so the leading zero goes into rest, not into config.
                cut = (k > 0 && au[k - 1] == 0) ? k - 1 : k;
                break;
            }
        }
    }
    config.assign(au.begin(), au.begin() + static_cast<long>(cut));
    rest.assign(au.begin() + static_cast<long>(cut), au.end());
}

// Access units as the URL camera hands them over: the timestamp unit in front, parameter sets taken out of
// the payload and carried in slot 2 of every frame.
std::vector<FrameRef> as_camera_frames(const std::vector<FrameRef>& coded) {
    const std::string text = "ZATime: 1700000000.000000";
    std::vector<uint8_t> parameter_sets;
    std::vector<FrameRef> frames;
    for (const auto& c : coded) {
        std::vector<uint8_t> config, rest;
        split_parameter_sets(slot(c.get(), 0), config, rest);
        // Frames without their own parameter sets reuse the last ones seen, so every frame after
        // the first key frame still carries slot 2.
        if (!config.empty()) parameter_sets = config;
        // A unit carrying the text is put ahead of the picture data. The byte before the text is
        // its length: 25 for this string, which fits one byte.
        std::vector<uint8_t> payload = {0, 0, 0, 1, 0x06, 0x05, static_cast<uint8_t>(text.size())};
        for (char ch : text) payload.push_back(static_cast<uint8_t>(ch));
        payload.push_back(0x3b);
        for (uint8_t b : rest) payload.push_back(b);
        frames.push_back(coded_frame(ZARN_CODEC_H264, payload, parameter_sets));
    }
    return frames;
}

TEST(VideoCodec, ParameterSetsInSlot2AndTimestampUnitInFront) {
    Encoder small(zarn_video_encoder_create("cam", ZARN_CODEC_H264, 25, 500000, 320, 240));
    Encoder large(zarn_video_encoder_create("cam", ZARN_CODEC_H264, 25, 500000, 640, 360));
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    auto first = as_camera_frames(encode_pattern(small.get(), 320, 240, AV_PIX_FMT_YUV420P, 5));
    auto second = as_camera_frames(encode_pattern(large.get(), 640, 360, AV_PIX_FMT_YUV420P, 3));
    // Different picture sizes must give different parameter sets, or the second part would not
    // test a change reaching the open decoder.
    ASSERT_NE(slot(first[0].get(), 2), slot(second[0].get(), 2));
    Decoder dec(zarn_video_decoder_create("cam", ZARN_CODEC_H264, 0, 1));
    struct Part {
        std::vector<FrameRef>* frames;
        int width;
        int height;
    };
    // New parameter sets in slot 2 reach the open decoder too.
    for (const Part& part : {Part{&first, 320, 240}, Part{&second, 640, 360}}) {
        for (size_t i = 0; i < part.frames->size(); ++i) {
            zarn_frame* f = (*part.frames)[i].get();
            // 5 and 3 pictures stay inside the first key interval, so only the first frame of each
            // part is key.
            EXPECT_EQ(zarn_frame_is_key(f), i == 0 ? 1 : 0) << i;
            // Unlike the two-argument decoder above, this one must return a picture for every
            // frame, with no EAGAIN.
            ASSERT_EQ(zarn_video_decoder_decode(dec.get(), f), 0) << part.width << " " << i;
            EXPECT_EQ(picture_of(f)->width, part.width);
            EXPECT_EQ(picture_of(f)->height, part.height);
        }
    }
}

TEST(VideoCodec, MjpegSnapshotScaledFrom1080p) {
    struct Case {
        int width;
        int height;
        int expect_w;
        int expect_h;
    };
    // A zero dimension is derived from the other one at 16:9. For example, 320 × 1920 / 1080 =
    // 568.9 gives 568, and 640 × 1080 / 1920 gives 360.
    for (const Case c : {Case{576, 320, 576, 320}, Case{0, 320, 568, 320}, Case{640, 0, 640, 360}}) {
        Encoder enc(
            zarn_video_encoder_create("http://camera/stream", ZARN_CODEC_MJPEG, 1, 50000, c.width, c.height));
        ASSERT_NE(enc, nullptr);
        auto picture = zarn::test::test_picture(1920, 1080, AV_PIX_FMT_YUV420P, 3);
        FrameRef f(zarn_frame_alloc("http://camera/stream", ZARN_FRAME_RAW));
        zarn_frame_set_data(f.get(), ZARN_FRAME_SLOT_DECODED, picture.get(), 0, ZARN_FRAME_DATA_BORROWED);
        ASSERT_EQ(zarn_video_encoder_encode(enc.get(), f.get()), 0);
        const auto jpeg = slot(f.get(), 0);
        ASSERT_GT(jpeg.size(), 100u);
        // 0xff 0xd8 and 0xff 0xd9 are the JPEG start-of-image and end-of-image markers, so the
        // whole image is in slot 0.
        EXPECT_EQ(jpeg[0], 0xff);
        EXPECT_EQ(jpeg[1], 0xd8);
        EXPECT_EQ(jpeg[jpeg.size() - 2], 0xff);
        EXPECT_EQ(jpeg[jpeg.size() - 1], 0xd9);
        EXPECT_EQ(zarn_frame_get_codec(f.get()), ZARN_CODEC_MJPEG);
        EXPECT_EQ(zarn_frame_is_key(f.get()), 1);
        EXPECT_EQ(picture_of(f.get()), picture.get()) << "the borrowed picture stays the caller's";

        // A null name is accepted for the decoder.
        Decoder dec(zarn_video_decoder_create(nullptr, ZARN_CODEC_MJPEG, 0, 1));
        FrameRef back = coded_frame(ZARN_CODEC_MJPEG, jpeg);
        ASSERT_EQ(zarn_video_decoder_decode(dec.get(), back.get()), 0);
        EXPECT_EQ(picture_of(back.get())->width, c.expect_w);
        EXPECT_EQ(picture_of(back.get())->height, c.expect_h);
    }
}

TEST(VideoCodec, KlvFixturesDecodeWithTheirParameterSets) {
    struct Case {
        const char* file;
        int codec;
    };
    for (const Case c : {Case{"h264_klv.ts", ZARN_CODEC_H264}, Case{"h265_klv.ts", ZARN_CODEC_H265}}) {
        const auto stream = zarn::test::read_video_stream(std::string(ZARN_FIXTURES_DIR) + "/klv/" + c.file);
        ASSERT_EQ(stream.packets.size(), 30u) << c.file;
        Decoder dec(zarn_video_decoder_create("cam", c.codec, 0, 1));
        ASSERT_NE(dec, nullptr);
        int pictures = 0;
        for (size_t i = 0; i < stream.packets.size(); ++i) {
            // Each packet is copied with the stream's extradata in slot 2, since the packets alone
            // may lack parameter sets.
            FrameRef f = coded_frame(c.codec, stream.packets[i], stream.extradata);
            if (i == 0) {
                EXPECT_EQ(zarn_frame_is_key(f.get()), 1) << c.file;
            }
            const int rc = zarn_video_decoder_decode(dec.get(), f.get());
            if (rc == AVERROR(EAGAIN)) continue;
            ASSERT_EQ(rc, 0) << c.file << " packet " << i;
            EXPECT_EQ(picture_of(f.get())->width, 160);
            EXPECT_EQ(picture_of(f.get())->height, 120);
            ++pictures;
        }
        // At least 25 of the 30 packets must give a 160×120 picture, which leaves room for packets
        // held back with EAGAIN.
        EXPECT_GE(pictures, 25) << c.file;
    }
}

// The onboard camera's picture records: an AVFrame whose data[7] holds the packet that owns the pixels,
// lent to a frame in slot 1 (borrowed) and given back to the pool by the frame's destructor.
struct PoolCounts {
    // The counters are globals because create_record and destroy_record get no usable context.
    // They are atomic because records are also released on another thread.
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
};
PoolCounts counts;
constexpr int kW = 320;
constexpr int kH = 240;

void* create_record(void*) {
    // If any allocation fails, the two wrappers free what was made and the pool receives nullptr.
    zarn::cxx::AvFrame rec(av_frame_alloc());
    zarn::cxx::AvPacket pkt(av_packet_alloc());
    if (!rec || !pkt ||
        av_new_packet(pkt.get(), av_image_get_buffer_size(AV_PIX_FMT_YUYV422, kW, kH, 32)) < 0)
        return nullptr;
    // data[7] is free for packed YUYV, which uses one plane, so the owning packet is parked there
    // until destroy_record frees it.
    rec->data[7] = reinterpret_cast<uint8_t*>(pkt.release());
    ++counts.created;
    return rec.release();
}
void destroy_record(void* r) {
    auto* rec = static_cast<AVFrame*>(r);
    // The packet is freed separately and data[7] is cleared first, so av_frame_free never sees the
    // foreign pointer.
    auto* pkt = reinterpret_cast<AVPacket*>(rec->data[7]);
    rec->data[7] = nullptr;
    av_packet_free(&pkt);
    av_frame_free(&rec);
    ++counts.destroyed;
}
void return_record(zarn_frame*, void* r) {
    // The pool is found through rec->opaque, so opaque must hold the pool whenever the frame's
    // destructor runs.
    auto* rec = static_cast<AVFrame*>(r);
    zarn_objectpool_return(static_cast<zarn_objectpool*>(rec->opaque), rec);
}

TEST(VideoCodec, PoolRecordsComeBackThroughTheFrameDestructor) {
    zarn_objectpool* pool =
        zarn_objectpool_create("onboard_pictures_pool", 5, create_record, destroy_record, 0, nullptr);
    ASSERT_NE(pool, nullptr);
    Encoder enc(zarn_video_encoder_create("onboard", ZARN_CODEC_H264, 25, 1000000, kW, kH));
    ASSERT_NE(enc, nullptr);
    std::deque<FrameRef> downstream;  // frames a receiver still holds
    for (int i = 0; i < 40; ++i) {
        void* r = nullptr;
        // This fails the test if no record comes back within one second. With the pool capped at
        // 5, that would mean a record was never returned.
        ASSERT_EQ(zarn_objectpool_pop(pool, &r, timeval{1, 0}), 0) << i;
        auto* rec = static_cast<AVFrame*>(r);
        auto* pkt = reinterpret_cast<AVPacket*>(rec->data[7]);
        // The per-picture offset i * 5 makes each picture's bytes differ.
        for (int k = 0; k < pkt->size; ++k) pkt->data[k] = static_cast<uint8_t>(k + i * 5);
        rec->width = kW;
        rec->height = kH;
        rec->format = AV_PIX_FMT_YUYV422;
        ASSERT_GE(av_image_fill_arrays(rec->data, rec->linesize, pkt->data, AV_PIX_FMT_YUYV422, kW, kH, 32),
                  0);
        rec->data[7] = reinterpret_cast<uint8_t*>(pkt);  // fill_arrays leaves the last slot alone; keep it
        FrameRef f(zarn_frame_alloc("onboard", ZARN_FRAME_VIDEO));
        zarn_frame_set_codec(f.get(), ZARN_CODEC_H264);
        ASSERT_EQ(zarn_frame_set_data(f.get(), 1, rec, 0, ZARN_FRAME_DATA_BORROWED), 0);
        zarn_frame_set_pts_usec(f.get(), 1700000000000000 + i * 33333);
        // opaque is set before the destructor is attached, so the record already names its pool if
        // the frame is freed from here on.
        rec->opaque = pool;
        ASSERT_EQ(zarn_frame_set_destructor(f.get(), ZARN_FRAME_DESTRUCTOR_ON_FREE, return_record, rec), 0);
        // data[7] and opaque are cleared only around the encode call and restored right after. The
        // encoder sees a plain picture, while return_record and destroy_record still find the pool
        // and the packet later.
        rec->data[7] = nullptr;
        rec->opaque = nullptr;
        ASSERT_EQ(zarn_video_encoder_encode(enc.get(), f.get()), 0) << i;
        rec->data[7] = reinterpret_cast<uint8_t*>(pkt);
        rec->opaque = pool;
        EXPECT_FALSE(slot(f.get(), 0).empty()) << i;
        EXPECT_EQ(zarn_frame_get_pts_usec(f.get()), 1700000000000000 + i * 33333) << "the capture time stays";
        downstream.push_back(std::move(f));
        // Three frames are held downstream plus one being filled, so at least 4 records are live
        // at once. This is where the lower bound of 4 below comes from.
        if (downstream.size() > 3) downstream.pop_front();
    }
    // The last frames are released on another thread, as a receiver would.
    std::thread receiver([&downstream] { downstream.clear(); });
    receiver.join();
    EXPECT_GE(counts.created.load(), 4);
    EXPECT_LE(counts.created.load(), 5) << "records are reused, never made per picture";
    // Destroying the pool runs destroy_record for each record, so the two counts match only if
    // every lent record was returned.
    zarn_objectpool_destroy(&pool);
    EXPECT_EQ(counts.destroyed.load(), counts.created.load()) << "every record came back to the pool once";
}

TEST(VideoCodec, RefusalsAndBadInput) {
    // An H.265 encoder, an unknown codec number and an audio codec for a decoder are all refused
    // at creation.
    EXPECT_EQ(zarn_video_encoder_create("cam", ZARN_CODEC_H265, 25, 0, 640, 360), nullptr);
    EXPECT_EQ(zarn_video_encoder_create("cam", 99, 25, 0, 640, 360), nullptr);
    EXPECT_EQ(zarn_video_decoder_create("cam", ZARN_CODEC_AAC, 0, 1), nullptr);
    zarn_video_decoder* none = nullptr;
    // Destroy accepts both a pointer to a null handle and a null pointer.
    zarn_video_decoder_destroy(&none);
    zarn_video_decoder_destroy(nullptr);

    Encoder enc(zarn_video_encoder_create("cam", ZARN_CODEC_H264, 25, 0, 64, 64));
    FrameRef empty(zarn_frame_alloc("cam", ZARN_FRAME_RAW));
    // A raw frame with no picture fails to encode and leaves slot 0 empty.
    EXPECT_LT(zarn_video_encoder_encode(enc.get(), empty.get()), 0);
    EXPECT_EQ(zarn_frame_get_data(empty.get(), 0, nullptr), nullptr);

    Decoder dec(zarn_video_decoder_create("cam", ZARN_CODEC_H264, 0, 1));
    EXPECT_EQ(zarn_video_decoder_decode(dec.get(), empty.get()), AVERROR(EINVAL));
    std::vector<uint8_t> garbage(4096);
    // These are fixed pseudo-random bytes, each keeping the low 8 bits. For example, i = 1 gives
    // 7919 >> 3 = 989, stored as 221.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 7919 >> 3);
    FrameRef junk = coded_frame(ZARN_CODEC_H264, garbage);
    const int rc = zarn_video_decoder_decode(dec.get(), junk.get());
    EXPECT_NE(rc, 0) << "garbage gives no picture";
    // A failed decode leaves slot 1 empty.
    EXPECT_EQ(zarn_frame_get_data(junk.get(), 1, nullptr), nullptr);
}

}  // namespace
