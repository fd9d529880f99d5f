// Stream selection, the start-of-stream statistics, and the probe's rules (when it stops, names, snapshot).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
}

#include "probe_rules.hpp"
#include "stream_selection.hpp"
#include "stream_state.hpp"
#include "trace_lines.hpp"

namespace {

using namespace zarn::urlcam;

// Builds a video stream description from a codec id and its name; the trailing field stays null
// here, as in the audio and data helpers below.
StreamDesc video(AVCodecID id, const char* name) {
    return {AVMEDIA_TYPE_VIDEO, id, "video", name, nullptr};
}
StreamDesc audio(AVCodecID id, const char* name) {
    return {AVMEDIA_TYPE_AUDIO, id, "audio", name, nullptr};
}
StreamDesc data(AVCodecID id, const char* name) {
    return {AVMEDIA_TYPE_DATA, id, "data", name, nullptr};
}

// Each case checks the chosen video and audio indices and codec, counts the notice lines for
// skipped video, and expects exactly one "Got " debug line at level 8 for every stream in the
// list, chosen or not.
TEST(StreamSelection, Choices) {
    struct Case {
        const char* name;
        std::vector<StreamDesc> streams;
        bool audio_enabled;
        int video, audio;
        VideoCodec codec;
        int skipped;  // "Skipping incompatible video codec" lines
    };
    // H.263 at index 0 is skipped with one notice and H.264 at 1 is taken. After a usable HEVC at
    // 0, the VP8 at 1 draws no notice. Audio is ignored when disabled. With audio on, the first
    // audio stream (index 1, codec none) wins over the AAC at 3, and the data stream at 0 is
    // neither video nor audio.
    const std::vector<Case> cases = {
        {"H.263 then H.264",
         {video(AV_CODEC_ID_H263, "h263"), video(AV_CODEC_ID_H264, "h264")},
         false,
         1,
         -1,
         VideoCodec::h264,
         1},
        {"second video ignored silently",
         {video(AV_CODEC_ID_HEVC, "hevc"), video(AV_CODEC_ID_VP8, "vp8")},
         false,
         0,
         -1,
         VideoCodec::h265,
         0},
        {"audio off",
         {audio(AV_CODEC_ID_AAC, "aac"), video(AV_CODEC_ID_H264, "h264")},
         false,
         1,
         -1,
         VideoCodec::h264,
         0},
        {"first audio whatever its codec",
         {data(AV_CODEC_ID_SMPTE_KLV, "klv"), audio(AV_CODEC_ID_NONE, "none"),
          video(AV_CODEC_ID_MJPEG, "mjpeg"), audio(AV_CODEC_ID_AAC, "aac")},
         true,
         2,
         1,
         VideoCodec::mjpeg,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        const auto choice = select_streams(c.streams, c.audio_enabled, log);
        ASSERT_TRUE(choice);
        EXPECT_EQ(choice->video_index, c.video);
        EXPECT_EQ(choice->audio_index, c.audio);
        EXPECT_EQ(choice->video_codec, c.codec);
        int skipped = 0, got = 0;
        for (const auto& line : log.lines()) {
            // rfind with position 0 tests only for the prefix at the start, and the bool adds as 0
            // or 1 to the count.
            skipped += line.kind == LineKind::notice &&
                       line.text.rfind("Skipping incompatible video codec: ", 0) == 0;
            got += line.kind == LineKind::debug && line.debug_level == 8 && line.text.rfind("Got ", 0) == 0;
        }
        EXPECT_EQ(skipped, c.skipped);
        EXPECT_EQ(got, static_cast<int>(c.streams.size()));
    }
    // A list whose only video codec is H.263 gives no choice even though usable audio is present,
    // yet the skip notice, the error and the per-stream debug line are all still logged.
    LogLines log;
    const std::vector<StreamDesc> h263 = {video(AV_CODEC_ID_H263, "h263"), audio(AV_CODEC_ID_AAC, "aac")};
    EXPECT_FALSE(select_streams(h263, true, log));
    EXPECT_TRUE(log.contains(LineKind::notice, "Skipping incompatible video codec: h263\n"));
    EXPECT_TRUE(log.contains(LineKind::error, "We did not find any known video stream\n"));
    EXPECT_TRUE(log.contains(LineKind::debug, "Got video stream: h263\n"));
}

// A described size wins over the parameter sets. Without one, the reader's answer is used. With no
// sets or a reader that fails, the size stays empty. The stub readers never look at the bytes.
TEST(StreamSelection, StartingSize) {
    const auto sets = std::make_shared<const Bytes>(Bytes{0, 0, 0, 1, 0x67});
    auto reader = [](std::span<const uint8_t>, PictureSize& size) {
        size = {1920, 1080};
        return true;
    };
    auto failing = [](std::span<const uint8_t>, PictureSize&) { return false; };
    EXPECT_EQ(starting_size({640, 360}, sets, reader), (PictureSize{640, 360}));
    EXPECT_EQ(starting_size({}, sets, reader), (PictureSize{1920, 1080}));
    EXPECT_EQ(starting_size({}, nullptr, reader), PictureSize{});
    EXPECT_EQ(starting_size({}, sets, failing), PictureSize{});
}

// With no audio and no probing the stat is "none" and the statistics are done. An unknown codec
// gives "unknown" and logs the error. While probing, the stat stays null and the statistics stay
// open, but an unknown codec marks the probe's audio as done. A known codec sets nothing.
TEST(StreamSelection, AudioStatisticsAtTheStart) {
    struct Case {
        const char* name;
        bool has_audio, known, probing;
        const char* stat;
        bool stats_done, probe_audio_done, error;
    };
    const Case cases[] = {
        {"no audio", false, false, false, "none", true, false, false},
        {"no audio, probing", false, false, true, nullptr, false, false, false},
        {"unknown codec", true, false, false, "unknown", true, false, true},
        {"unknown codec, probing", true, false, true, nullptr, false, true, true},
        {"known codec", true, true, false, nullptr, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        const AudioStart start = audio_start(c.has_audio, c.known, c.probing, log);
        EXPECT_STREQ(start.audio_codec_stat, c.stat);
        EXPECT_EQ(start.audio_stats_done, c.stats_done);
        EXPECT_EQ(start.probe_audio_done, c.probe_audio_done);
        EXPECT_EQ(log.contains(LineKind::error,
                               "We could not understand audio codec from device. Audio will be disabled\n"),
                  c.error);
    }
}

// 1920x1080 gives 576 and 640x480 gives 448, while a 320x320 picture stays 320. A zero height or a
// width of INT32_MAX gives 0 instead of a width. "mjpeg" is renamed "mjpg", other names pass
// through, and long ones are cut to 15 characters.
TEST(ProbeRules, SnapshotAndNames) {
    EXPECT_EQ(snapshot_width(1920, 1080), 576);
    EXPECT_EQ(snapshot_width(640, 480), 448);
    EXPECT_EQ(snapshot_width(320, 320), 320);
    EXPECT_EQ(snapshot_width(640, 0), 0);
    EXPECT_EQ(snapshot_width(INT32_MAX, 1), 0);
    EXPECT_EQ(format_codec_name("mjpeg"), "mjpg");
    EXPECT_EQ(format_codec_name("h264"), "h264");
    EXPECT_EQ(format_codec_name("a_very_long_codec_name"), "a_very_long_cod");
    EXPECT_EQ(host_video_codec(AV_CODEC_ID_H264), 4);
    EXPECT_EQ(host_video_codec(AV_CODEC_ID_HEVC), 7);
    // MJPEG maps to 0 and is checked for that value, while VP8 must test false.
    EXPECT_EQ(host_video_codec(AV_CODEC_ID_MJPEG), 0);
    EXPECT_FALSE(host_video_codec(AV_CODEC_ID_VP8));
}

// The gate is built with a start time of 100 and whether audio is expected. Each on_frame passes
// whether the frame is audio and the current time. The gate asks for a decode only until a picture
// is decoded, and stop() holds once a picture is decoded and, when audio is expected and usable,
// audio has arrived.
TEST(ProbeRules, StopsWithAPictureAndAudio) {
    using Step = ProbeGate::Step;
    const std::string url = "rtsp://XX@cam/";
    LogLines log;
    {
        SCOPED_TRACE("video only: the first picture");
        ProbeGate gate(100, false);
        EXPECT_EQ(gate.on_frame(false, 100, url, log), Step::decode);
        EXPECT_FALSE(gate.stop());
        EXPECT_EQ(gate.on_frame(false, 101, url, log), Step::decode);
        gate.picture_decoded();
        EXPECT_TRUE(gate.stop());
    }
    {
        SCOPED_TRACE("audio first, then a picture");
        ProbeGate gate(100, true);
        EXPECT_EQ(gate.on_frame(true, 100, url, log), Step::done);
        EXPECT_FALSE(gate.stop());
        EXPECT_EQ(gate.on_frame(false, 100, url, log), Step::decode);
        gate.picture_decoded();
        EXPECT_TRUE(gate.stop());
    }
    {
        SCOPED_TRACE("a picture, then audio");
        ProbeGate gate(100, true);
        gate.on_frame(false, 100, url, log);
        gate.picture_decoded();
        EXPECT_FALSE(gate.stop());
        EXPECT_EQ(gate.on_frame(false, 101, url, log), Step::done);  // no second decode
        EXPECT_FALSE(gate.stop());
        EXPECT_EQ(gate.on_frame(true, 101, url, log), Step::done);
        EXPECT_TRUE(gate.stop());
    }
    {
        SCOPED_TRACE("unknown audio codec: the first picture is enough");
        ProbeGate gate(100, true);
        gate.audio_unusable();
        gate.on_frame(false, 100, url, log);
        gate.picture_decoded();
        EXPECT_TRUE(gate.stop());
    }
    // None of the four scenarios above logs anything, so only the time-out writes a line.
    EXPECT_TRUE(log.empty());
    {
        SCOPED_TRACE("audio that never comes: time-out after more than 9 s");
        ProbeGate gate(100, true);
        gate.on_frame(false, 100, url, log);
        gate.picture_decoded();
        // Started at 100, the gate is still waiting at 109 (9 s in) and times out at 110, logging
        // the URL as given.
        EXPECT_EQ(gate.on_frame(false, 109, url, log), Step::done);
        EXPECT_EQ(gate.on_frame(false, 110, url, log), Step::timed_out);
        EXPECT_TRUE(gate.stop());
        EXPECT_TRUE(log.contains(LineKind::warning, "Stream timed out: rtsp://XX@cam/\n"));
    }
}

// With a limit of 3, a frame at 102 still asks for a decode, and the next frame at 103 times out
// even though a picture has already been decoded.
TEST(ProbeRules, TimesOutAtTheLimitTheHostSet) {
    using Step = ProbeGate::Step;
    LogLines log;
    ProbeGate gate(100, true, 3);
    EXPECT_EQ(gate.on_frame(false, 102, "rtsp://cam/", log), Step::decode);
    gate.picture_decoded();
    EXPECT_EQ(gate.on_frame(false, 103, "rtsp://cam/", log), Step::timed_out);
    EXPECT_TRUE(gate.stop());
}

}  // namespace

namespace {

using namespace zarn::urlcam;

// A default statistics block snapshots to zero in all four slots, with slots 0 and 1 read as
// integers and slots 2 and 3 as doubles.
TEST(StreamState, StatisticsBlockAndRun) {
    // No RTP receiver state is reachable: the block stays zero.
    const zarn_device_stats block = StreamStatistics{}.snapshot();
    EXPECT_EQ(block.slot[0].i, 0);
    EXPECT_EQ(block.slot[1].i, 0);
    EXPECT_EQ(block.slot[2].d, 0.0);
    EXPECT_EQ(block.slot[3].d, 0.0);

    // Audio forces RTP time on: video and audio are kept in step by it.
    OpenConfig config;
    config.is_rtsp = true;
    config.follow_rtp_time = false;
    LogLines log;
    // On RTSP with RTP time following switched off, a choice with an audio index turns it on and
    // warns. A video-only choice leaves it off.
    StreamRun with_audio(config, StreamChoice{0, 1, VideoCodec::h264}, 2, 0, log);
    EXPECT_TRUE(with_audio.clock.follow_rtp_time());
    EXPECT_TRUE(log.contains(LineKind::warning, "Enable following RTP time, because we need to sync a/v\n"));
    log.clear();
    StreamRun video_only(config, StreamChoice{0, -1, VideoCodec::h264}, 1, 0, log);
    EXPECT_FALSE(video_only.clock.follow_rtp_time());
    config.follow_rtp_time = true;
    StreamRun following(config, StreamChoice{0, 1, VideoCodec::h264}, 2, 0, log);
    EXPECT_TRUE(following.clock.follow_rtp_time());
    // Neither the video-only run nor the run already following RTP time warns.
    EXPECT_TRUE(log.empty());

    // The first receive line of each stream counts its increment from 0.
    for (const auto& [kind, previous] : {std::pair{MediaKind::video, following.last_video_pts},
                                         std::pair{MediaKind::audio, following.last_audio_pts}}) {
        // Each packet takes its previous pts from a fresh run. A pts of 3600 in a 1/90000 time
        // base must print an increment of 3600, so the fresh previous value counts as 0.
        ReceivedPacket first;
        first.kind = kind;
        first.pts = 3600;
        first.previous_pts = previous;
        first.time_base = {1, 90000};
        EXPECT_NE(receive_trace(first).find(", inc: 3600 ("), std::string::npos) << receive_trace(first);
    }
}

}  // namespace
