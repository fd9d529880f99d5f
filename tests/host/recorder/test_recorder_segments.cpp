// The recorder's segments: containers and codecs, cuts on stream time and on a size change, .part renamed,
// retention, KLV lines, latest.jpg on frame time, drops on a full queue, and the parsers it reads data with.
#include "media_probe.hpp"
#include "recorder_support.hpp"
#include "zarn/logger.h"

namespace zarn::test {
namespace {

using zarn::recorder::Recorder;
using zarn::recorder::Settings;

// Stream times here are in microseconds: frame 5 at 10 fps is kStart + 500000, and the KLV line
// below records that as an offset of 0.5 s.
constexpr int64_t kSecond = 1'000'000;

// These are the base settings for one directory; later tests change single fields of them, such as
// keep, max_frames and segment_usec.
Settings settings_in(const std::string& dir) {
    Settings s;
    s.dir = dir;
    s.keep = 0;
    s.max_frames = 1'000'000;  // no drops unless a test asks for them
    s.max_bytes = size_t{1} << 32;
    s.min_free.bytes = 0;  // whatever room the machine's disk has
    return s;
}

// Frames 0 to 1299 at 10 fps make 130 s of video with a key frame every 20 frames, that is every 2
// s. The cuts therefore fall on the key frames at 60 s and 120 s.
TEST(RecorderSegments, H264WithAacInMpegTsCutAtTheFirstKeyFrameAfter60Seconds) {
    TempDir tmp;
    const auto gop = encode_video(ZARN_CODEC_H264, 160, 120, 20);  // 2 s at 10 fps, one key frame
    const auto aac = encode_aac(16000, 64);
    ASSERT_EQ(gop.size(), 20u);
    ASSERT_TRUE(gop[0].key && !gop[1].key);
    ASSERT_FALSE(gop[0].config.empty());
    ASSERT_FALSE(aac.empty());
    LogCapture log;
    {
        Recorder rec("cam1", settings_in(tmp.path()));
        rec.start();
        // One AAC frame holds 1024 samples, so at 16 kHz it lasts 1024 * 1000000 / 16000 = 64000
        // microseconds.
        const int64_t aac_step = 1024 * kSecond / 16000;
        int64_t audio_pts = kStart;
        size_t a = 0;
        for (int i = 0; i < 1300; ++i) {  // 130 s
            const int64_t pts = kStart + int64_t{i} * kSecond / 10;
            // Before each video frame, every audio frame timed at or before it is pushed, so both
            // streams reach the recorder in time order. The video frame at 100 ms follows the
            // audio at 0 and 64 ms, while the audio at 128 ms waits for the video at 200 ms.
            for (; audio_pts <= pts; audio_pts += aac_step)
                rec.push(
                    make_frame(ZARN_FRAME_AUDIO, ZARN_CODEC_AAC, aac[a++ % aac.size()], audio_pts).get());
            std::string klv;
            // KLV rides on frame 5, 0.5 s into the first segment, and on frame 700, which is at 70
            // s and so 10 s into the second segment. Each holds an array of two records, one with
            // escaped quotes, and must come out as two lines.
            if (i == 5 || i == 700) klv = R"([{"n":1},{"n":"two \"quoted\""}])";
            rec.push(make_frame(ZARN_FRAME_VIDEO, ZARN_CODEC_H264, gop[i % 20], pts, klv).get());
        }
        rec.flush();
        // Key frames every 2 s from 0 to 128 s; a picture at most every 10 s of frame time: 0, 10, ... 120.
        EXPECT_EQ(rec.counters().snapshots.load(), 13);
        EXPECT_EQ(rec.counters().segments.load(), 2);  // the third closes with the recorder
    }
    // No .part file remains, because every segment, the last one included, is renamed once the
    // recorder is gone.
    EXPECT_TRUE(files(tmp.path(), {".part"}).empty());
    const auto segments = files(tmp.path(), {".ts"});
    ASSERT_EQ(segments.size(), 3u);
    // The last segment runs from 120 s to the last frame at 129.9 s plus its 0.1 s, hence 10.
    const double expected[] = {60, 60, 10};
    for (size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(segments[i]);
        const auto p = probe(tmp / segments[i]);
        EXPECT_EQ(p.errors, "");
        EXPECT_EQ(p.codecs, (std::vector<std::string>{"h264", "aac"}));
        EXPECT_EQ(p.width, 160);
        EXPECT_EQ(p.height, 120);
        EXPECT_EQ(p.sample_rate, 16000);
        EXPECT_NEAR(p.duration, expected[i], 0.3);
    }
    // A name begins with the UTC date, time and milliseconds of its segment's first frame, so
    // kStart fixes the first name.
    EXPECT_EQ(segments[0].substr(0, 19), "20251206-054640-000");  // the first frame's time, UTC

    // KLV records beside their segment, one line each, with the frame's time and its offset in the segment.
    const auto klv = files(tmp.path(), {".jsonl"});
    // Only the two segments that received KLV have a .jsonl file; the third has none.
    ASSERT_EQ(klv.size(), 2u);
    const auto first = lines(tmp / klv[0]);
    ASSERT_EQ(first.size(), 2u);
    // Each array element becomes its own line, carrying the frame time in microseconds and its
    // offset in seconds from the segment start. The escaped quotes inside a record are kept as
    // they were.
    EXPECT_EQ(first[0], R"({"time":1765000000500000,"offset":0.5,"record":{"n":1}})");
    EXPECT_EQ(first[1], R"({"time":1765000000500000,"offset":0.5,"record":{"n":"two \"quoted\""}})");
    const auto second = lines(tmp / klv[1]);
    ASSERT_EQ(second.size(), 2u);
    // Frame 700 lands at 70 s of stream time, 10 s after the second segment starts at 60 s, so its
    // offset is 10.0. Only its first line is checked.
    EXPECT_EQ(second[0], R"({"time":1765000070000000,"offset":10.0,"record":{"n":1}})");

    // latest.jpg comes from an H.264 key frame, so it must have been decoded and coded again as a
    // JPEG of the frame's size.
    const auto jpeg = probe(tmp / "latest.jpg");
    EXPECT_EQ(jpeg.codecs, std::vector<std::string>{"mjpeg"});
    EXPECT_EQ(jpeg.width, 160);
    EXPECT_EQ(jpeg.height, 120);

    // This counts the log lines carrying this recorder's stats. Each one must report the 2 s
    // key-frame spacing and no drops, since settings_in sets limits that never drop.
    int stats = 0;
    for (const auto& line : log.lines())
        if (line.find("Recorder 'cam1': 10.0 fps") != std::string::npos) {
            ++stats;
            EXPECT_NE(line.find("key frame every 2.0 s"), std::string::npos) << line;
            EXPECT_NE(line.find(" 0 drops"), std::string::npos) << line;
        }
    EXPECT_EQ(stats, 2);  // one a minute of stream time
}

// The test sends 50 frames at 160x120 and then 50 at 320x240, at 10 fps. The size change at frame
// 50 opens a new segment, giving two .mkv files of 50 frames and about 5 s each, with the audio
// split along with them.
TEST(RecorderSegments, MjpegInMatroskaCutAtASizeChange) {
    TempDir tmp;
    const auto small = encode_video(ZARN_CODEC_MJPEG, 160, 120, 1);
    const auto large = encode_video(ZARN_CODEC_MJPEG, 320, 240, 1);
    const auto aac = encode_aac(16000, 32);
    ASSERT_TRUE(!small.empty() && !large.empty() && !aac.empty());
    {
        Recorder rec("cam2", settings_in(tmp.path()));
        rec.start();
        int64_t audio_pts = kStart;
        size_t a = 0;
        for (int i = 0; i < 100; ++i) {
            const int64_t pts = kStart + int64_t{i} * kSecond / 10;
            for (; audio_pts <= pts; audio_pts += 1024 * kSecond / 16000)
                rec.push(
                    make_frame(ZARN_FRAME_AUDIO, ZARN_CODEC_AAC, aac[a++ % aac.size()], audio_pts).get());
            const auto& c = i < 50 ? small[0] : large[0];
            rec.push(
                make_frame(ZARN_FRAME_VIDEO, ZARN_CODEC_MJPEG, c, kStart + int64_t{i} * kSecond / 10).get());
        }
    }
    const auto segments = files(tmp.path(), {".mkv"});
    ASSERT_EQ(segments.size(), 2u);
    const int widths[] = {160, 320};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(segments[i]);
        const auto p = probe(tmp / segments[i]);
        EXPECT_EQ(p.errors, "");
        EXPECT_EQ(p.codecs, (std::vector<std::string>{"mjpeg", "aac"}));
        EXPECT_EQ(p.sample_rate, 16000);
        EXPECT_EQ(p.width, widths[i]);
        EXPECT_EQ(p.video_packets, 50);
        EXPECT_NEAR(p.duration, 5.0, 0.2);
    }
    // The JPEG of a key frame at most every 10 s: only the first frame's.
    EXPECT_EQ(read_file(tmp / "latest.jpg"), std::string(small[0].payload.begin(), small[0].payload.end()));
}

// H.265 access units as a camera delivers them (VPS, SPS and PPS in slot 2), made by the ffmpeg program.
std::vector<Coded> h265_gop(const TempDir& tmp) {
    // ffmpeg encodes 20 frames at 10 fps with one key frame per 20 frames, no B-frames and a
    // closed GOP, so the first access unit is the only key frame.
    const std::string file = tmp / "source.hevc";
    const auto r = run({ZARN_FFMPEG_PROGRAM, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc=size=176x144:rate=10", "-frames:v", "20", "-c:v", "libx265", "-x265-params",
                        "keyint=20:min-keyint=20:bframes=0:open-gop=0:log-level=error", "-f", "hevc", file},
                       tmp.path());
    EXPECT_EQ(r.code, 0) << r.err;
    const auto stream = read_video_stream(file);
    std::vector<Coded> out;
    std::vector<uint8_t> config;
    for (const auto& packet : stream.packets) {
        Coded c;
        std::vector<uint8_t> sets;
        for (const auto& u : nal_units(packet)) {
            // A NAL unit begins with a 3-byte (00 00 01) or 4-byte start code. The H.265 unit type
            // sits in bits 1 to 6 of the byte after that code. A unit too short to hold this byte
            // gets type -1 and stays in the payload.
            const size_t at = u[2] == 1 ? 3 : 4;
            const int type = u.size() > at ? (u[at] >> 1) & 0x3f : -1;
            // In H.265, types 16 to 23 are random-access points and mark the access unit as a key
            // frame. Types 32 to 34 are the VPS, SPS and PPS, which go into the sets instead of
            // the payload.
            c.key = c.key || (type >= 16 && type <= 23);
            auto& to = (type >= 32 && type <= 34) ? sets : c.payload;
            to.insert(to.end(), u.begin(), u.end());
        }
        // The last sets seen are attached as config to every later access unit as well, including
        // non-key ones, while no payload keeps them.
        if (!sets.empty()) config = sets;
        c.config = config;
        out.push_back(std::move(c));
    }
    return out;
}

// h265_gop strips the parameter sets from the payloads, so each 4 s segment decodes only if the
// recorder writes the config at its key frames. The 80 frames over 8 s, with a key frame every 2
// s, give two segments of 40 packets each.
TEST(RecorderSegments, H265InMpegTsWithItsParameterSetsAtEveryKeyFrame) {
    TempDir tmp;
    const auto gop = h265_gop(tmp);
    ASSERT_EQ(gop.size(), 20u);
    ASSERT_TRUE(gop[0].key && !gop[1].key && !gop[0].config.empty());
    const std::string dir = tmp / "rec";
    auto s = settings_in(dir);
    s.segment_usec = 4 * kSecond;
    {
        Recorder rec("cam5", s);
        rec.start();
        for (int i = 0; i < 80; ++i)
            rec.push(
                make_frame(ZARN_FRAME_VIDEO, ZARN_CODEC_H265, gop[i % 20], kStart + int64_t{i} * kSecond / 10)
                    .get());
    }
    const auto segments = files(dir, {".ts"});
    ASSERT_EQ(segments.size(), 2u);
    for (const auto& name : segments) {
        SCOPED_TRACE(name);
        const auto p = probe(dir + "/" + name);
        EXPECT_EQ(p.errors, "");
        EXPECT_EQ(p.codecs, std::vector<std::string>{"hevc"});
        EXPECT_EQ(p.width, 176);
        EXPECT_EQ(p.height, 144);
        EXPECT_EQ(p.video_packets, 40);
    }
    // The key frame decoded and coded again as a JPEG of the same size.
    const auto jpeg = probe(dir + "/latest.jpg");
    EXPECT_EQ(jpeg.codecs, std::vector<std::string>{"mjpeg"});
    EXPECT_EQ(jpeg.width, 176);
}

// Frames 0 to 29 cover 0 to 2.9 s, and frames 30 to 39 carry times 100 s earlier. The recorder
// must close the first segment and open a second rather than write times that run backwards.
TEST(RecorderSegments, AClockThatGoesBackEndsTheSegment) {
    TempDir tmp;
    const auto jpeg = encode_video(ZARN_CODEC_MJPEG, 160, 120, 1);
    ASSERT_FALSE(jpeg.empty());
    {
        Recorder rec("cam7", settings_in(tmp.path()));
        rec.start();
        for (int i = 0; i < 40; ++i) {
            // 3 s of frames, then the camera's clock is set 100 s back.
            const int64_t pts = kStart + int64_t{i} * kSecond / 10 - (i >= 30 ? 100 * kSecond : 0);
            rec.push(make_frame(ZARN_FRAME_VIDEO, ZARN_CODEC_MJPEG, jpeg[0], pts).get());
        }
    }
    const auto segments = files(tmp.path(), {".mkv"});
    ASSERT_EQ(segments.size(), 2u);
    const long long frames[] = {10, 30};  // named by start time: the later clock's segment sorts first
    for (size_t i = 0; i < 2; ++i) {
        const auto p = probe(tmp / segments[i]);
        EXPECT_EQ(p.errors, "") << segments[i];
        EXPECT_EQ(p.video_packets, frames[i]) << segments[i];
    }
}

// With 2 s segments on a 2 s GOP, 200 frames at 10 fps make ten segments, each starting on a key
// frame that carries the KLV "[1]". With keep 3, only the segments starting 14, 16 and 18 s after
// the first frame remain, and the older .jsonl files are removed with them.
TEST(RecorderSegments, KeepsTheNewestSegmentsWithTheirRecords) {
    TempDir tmp;
    const auto gop = encode_video(ZARN_CODEC_H264, 160, 120, 20);
    auto s = settings_in(tmp.path());
    s.keep = 3;
    s.segment_usec = 2 * kSecond;
    {
        Recorder rec("cam3", s);
        rec.start();
        for (int i = 0; i < 200; ++i)  // 20 s: ten segments of one GOP
            rec.push(make_frame(ZARN_FRAME_VIDEO, ZARN_CODEC_H264, gop[i % 20],
                                kStart + int64_t{i} * kSecond / 10, i % 20 == 0 ? "[1]" : "")
                         .get());
        rec.flush();
        // Nine segments are closed at this point; the tenth closes with the recorder.
        EXPECT_EQ(rec.counters().segments.load(), 9);
    }
    const auto segments = files(tmp.path(), {".ts"});
    EXPECT_EQ(segments, (std::vector<std::string>{"20251206-054654-000.ts", "20251206-054656-000.ts",
                                                  "20251206-054658-000.ts"}));
    EXPECT_EQ(files(tmp.path(), {".jsonl"}),
              (std::vector<std::string>{"20251206-054654-000.jsonl", "20251206-054656-000.jsonl",
                                        "20251206-054658-000.jsonl"}));
}

TEST(RecorderSegments, ASegmentLeftOpenByAnEarlierRunIsKept) {
    TempDir tmp;
    const auto jpeg = encode_video(ZARN_CODEC_MJPEG, 160, 120, 1);
    ASSERT_FALSE(jpeg.empty());
    // A .part file named like a segment counts as one left open by an earlier run. It is renamed
    // with its contents untouched, while a .part with any other name is left alone.
    write_file(tmp / "20251206-054640-000.ts.part", "left by a crash");
    write_file(tmp / "notes.part", "not a segment");
    {
        Recorder rec("cam6", settings_in(tmp.path()));
        rec.start();
        rec.push(make_frame(ZARN_FRAME_VIDEO, ZARN_CODEC_MJPEG, jpeg[0], kStart).get());
    }
    EXPECT_EQ(read_file(tmp / "20251206-054640-000.ts"), "left by a crash");
    EXPECT_EQ(files(tmp.path(), {".part"}), std::vector<std::string>{"notes.part"});
    // The new frame still gets its own .mkv even though the leftover bears kStart's time-based
    // name, because the extensions differ.
    EXPECT_EQ(files(tmp.path(), {".mkv"}).size(), 1u);
}

// With max_frames 10 and the writer not yet started, pushes 0 to 9 fill the queue and 10 to 14 are
// dropped. Frames 15 to 19 depend on those dropped frames with no key frame in between, so they
// are dropped too, and writing resumes at key frame 20. That gives 5 + 5 = 10 drops and 10 + 20 =
// 30 frames written.
TEST(RecorderSegments, AFullQueueDropsUpToTheNextKeyFrame) {
    TempDir tmp;
    const auto gop = encode_video(ZARN_CODEC_H264, 160, 120, 20);
    auto s = settings_in(tmp.path());
    s.max_frames = 10;
    {
        Recorder rec("cam4", s);
        auto push = [&](int i) {
            rec.push(
                make_frame(ZARN_FRAME_VIDEO, ZARN_CODEC_H264, gop[i % 20], kStart + int64_t{i} * kSecond / 10)
                    .get());
        };
        // The writer is not running yet: ten frames fill the queue, five more are dropped.
        for (int i = 0; i < 15; ++i) push(i);
        EXPECT_EQ(rec.counters().drops.load(), 5);
        rec.start();
        rec.flush();
        // With room again, frames up to the next key frame still go: they could not be decoded.
        for (int i = 15; i < 40; ++i) {
            push(i);
            // Flushing after each push keeps the queue from filling, so every drop in this loop
            // comes from the missing key frame alone.
            rec.flush();
        }
        EXPECT_EQ(rec.counters().drops.load(), 10);
        EXPECT_EQ(rec.counters().written.load(), 30);
    }
    const auto segments = files(tmp.path(), {".ts"});
    ASSERT_EQ(segments.size(), 1u);
    const auto p = probe(tmp / segments[0]);
    EXPECT_EQ(p.errors, "");
    EXPECT_EQ(p.video_packets, 30);
}

TEST(RecorderParsers, JpegSize) {
    const auto jpeg = encode_video(ZARN_CODEC_MJPEG, 176, 144, 1);
    ASSERT_FALSE(jpeg.empty());
    const auto& full = jpeg[0].payload;
    const auto size = zarn::recorder::jpeg_size(full);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 176);
    EXPECT_EQ(size->height, 144);
    // Every truncation either finds the size or nothing; never more.
    for (size_t n = 0; n < std::min<size_t>(full.size(), 2000); ++n) {
        const auto cut = zarn::recorder::jpeg_size(std::span(full.data(), n));
        if (cut) {
            EXPECT_EQ(*cut, *size);
        }
    }
    // Empty input and short or malformed marker sequences must all yield no size.
    const std::vector<uint8_t> bad[] = {
        {}, {0xFF, 0xD8}, {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x01}, {0x00, 0x00, 0x00, 0x01}};
    for (const auto& b : bad) EXPECT_FALSE(zarn::recorder::jpeg_size(b));
}

TEST(RecorderParsers, AdtsFrames) {
    const auto aac = encode_aac(16000, 3);
    ASSERT_EQ(aac.size(), 3u);
    std::vector<uint8_t> joined;
    for (const auto& c : aac) joined.insert(joined.end(), c.payload.begin(), c.payload.end());
    // The three ADTS frames sit back to back. Each size covers the whole frame including its
    // header, so the second frame starts at the first's size. A 7-byte header is the ADTS length
    // when no CRC follows.
    const auto frames = zarn::recorder::adts_frames(joined);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].offset, aac[0].payload.size());
    EXPECT_EQ(frames[2].size, aac[2].payload.size());
    EXPECT_EQ(frames[0].header, 7u);
    // A frame cut short is not a frame.
    joined.pop_back();
    EXPECT_EQ(zarn::recorder::adts_frames(joined).size(), 2u);
    const auto config = zarn::recorder::parse_audio_specific_config(aac[0].config);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->sample_rate, 16000);
    EXPECT_EQ(config->channels, 1);
    // An AudioSpecificConfig needs 13 bits for the object type, the rate index and the channels,
    // so one byte is too short. Rate index 14 is reserved in the AAC standard.
    EXPECT_FALSE(zarn::recorder::parse_audio_specific_config(std::vector<uint8_t>{0x12}));
    EXPECT_FALSE(zarn::recorder::parse_audio_specific_config(std::vector<uint8_t>{0x17, 0x88}));  // rate 14
}

}  // namespace
}  // namespace zarn::test
