// The audio path's decisions: routes, frame lengths, gap measurement with silent frames, and the time an
// encoded frame carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "audio_path.hpp"

namespace {

using namespace zarn::urlcam;

constexpr int64_t kT0 = 1'700'000'000'000'000;

TEST(AudioPath, Routes) {
    EXPECT_EQ(audio_route(AV_CODEC_ID_NONE), AudioRoute::none);
    EXPECT_EQ(audio_route(AV_CODEC_ID_AAC), AudioRoute::pass_through);
    EXPECT_EQ(audio_route(AV_CODEC_ID_PCM_MULAW), AudioRoute::transcode);
    EXPECT_EQ(audio_route(AV_CODEC_ID_OPUS), AudioRoute::transcode);
}

TEST(AudioPath, FrameLengthsRoundUp) {
    struct Case {
        int64_t samples;
        int rate;
        TimeBase tb;
        bool known;
        FrameLengths lengths;
    };
    const Case cases[] = {
        {1024, 48000, {1, 48000}, true, {21334, 1024, 21334}},
        {1024, 44100, {1, 90000}, true, {23220, 2090, 23220}},
        {160, 8000, {1, 8000}, true, {20000, 160, 128000}},
        {1024, 0, {1, 48000}, false, {}},
        {0, 48000, {1, 48000}, false, {}},
        {1024, 48000, {0, 1}, false, {}},
    };
    for (const auto& c : cases) {
        const auto lengths = frame_lengths(c.samples, c.rate, c.tb);
        ASSERT_EQ(lengths.has_value(), c.known) << c.samples << " at " << c.rate;
        if (!lengths) continue;
        EXPECT_EQ(lengths->src_us, c.lengths.src_us);
        EXPECT_EQ(lengths->src_tb, c.lengths.src_tb);
        EXPECT_EQ(lengths->aac_us, c.lengths.aac_us);
    }
    LogLines log;
    log_frame_lengths("aac", 48000, 2, *frame_lengths(1024, 48000, {1, 48000}), log);
    EXPECT_EQ(
        log.lines()[0].text,
        "Audio codec: aac, rate: 48000, channels: 2, frame len: 21334us (1024), aac frame len: 21334us\n");
}

TEST(AudioPath, GapsBecomeSilentFrames) {
    const FrameLengths aac48 = *frame_lengths(1024, 48000, {1, 48000});
    struct Case {
        const char* name;
        bool is_rtsp, probing;
        int64_t encoder_pts;
        std::vector<int64_t> silent;  // offsets from the packet time
        int64_t lost_after;           // once every planned silent frame was made
    };
    const int64_t t = kT0 + 121'334;
    const std::vector<Case> cases = {
        {"rtsp: 100 ms lost, four frames 256 us apart", true, false, 0, {-1024, -768, -512, -256}, 14'664},
        {"behind the encoder's time", true, false, kT0 + 50, {-1024, -768, -512, -256}, 14'664},
        {"http: no silence", false, false, 0, {}, 100'000},
        {"probe: no silence", true, true, 0, {}, 100'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioTimes audio{kT0, c.encoder_pts, 0, 0};
        LogLines log;
        const auto silent = measure_gap(audio, aac48, GapInput{t, c.is_rtsp, c.probing, false, 0}, log);
        const int64_t reference = c.encoder_pts ? c.encoder_pts : t;
        std::vector<int64_t> expected;
        for (int64_t offset : c.silent) expected.push_back(reference + offset);
        EXPECT_EQ(silent, expected);
        for (size_t i = 0; i < silent.size(); ++i) silent_frame_made(audio, aac48);
        EXPECT_EQ(audio.lost_audio_us, c.lost_after);
        EXPECT_EQ(audio.last_audio_time, t);
        EXPECT_EQ(log.contains(LineKind::debug, "Missed audio frames: 4\n"), !c.silent.empty());
    }
}

TEST(AudioPath, GapMeasurementSteps) {
    const FrameLengths aac48 = *frame_lengths(1024, 48000, {1, 48000});
    AudioTimes audio;
    LogLines log;
    // The first packet only sets the time.
    EXPECT_TRUE(measure_gap(audio, aac48, GapInput{kT0, true, false, true, 0x1a2b}, log).empty());
    EXPECT_EQ(audio.last_audio_time, kT0);
    EXPECT_TRUE(log.empty());
    // Early packets make the gap negative; below minus one frame it is reset.
    measure_gap(audio, aac48, GapInput{kT0 + 10'000, true, false, true, 0x1a2b}, log);
    EXPECT_EQ(audio.lost_audio_us, 10'000 - 21'334);
    EXPECT_EQ(
        log.lines().back().text,
        "[00001a2b] diff between audio frames: 10000us, can be lost: \033[33m-11334us\033[0m, src frame len: "
        "21334us, threshold: 21334us\n\n");
    measure_gap(audio, aac48, GapInput{kT0 + 20'000, true, false, false, 0}, log);
    EXPECT_EQ(audio.lost_audio_us, 0);
    // Unknown lengths measure nothing.
    AudioTimes untouched;
    EXPECT_TRUE(measure_gap(untouched, FrameLengths{}, GapInput{kT0, true, false, false, 0}, log).empty());
    EXPECT_EQ(untouched.last_audio_time, 0);
}

TEST(AudioPath, WildGapIsBounded) {
    const FrameLengths aac48 = *frame_lengths(1024, 48000, {1, 48000});
    AudioTimes audio{1, 0, 0, 0};
    LogLines log;
    const auto silent = measure_gap(audio, aac48, GapInput{INT64_MAX, true, false, false, 0}, log);
    EXPECT_LE(silent.size(), 30'000'000u / 21'334u);
}

TEST(AudioPath, EncoderTimeIsTheFirstPacketNotYetEncoded) {
    AudioTimes audio;
    EXPECT_EQ(encoder_input_time(audio, kT0), kT0);
    EXPECT_EQ(encoder_input_time(audio, kT0 + 20'000), kT0);  // the encoder still gathers
    encoder_output_taken(audio);
    EXPECT_EQ(encoder_input_time(audio, kT0 + 40'000), kT0 + 40'000);
}

TEST(AudioPath, CodecText) {
    EXPECT_EQ(audio_codec_text("pcm_mulaw", 8000, 1), "pcm_mulaw/8000/1");
    EXPECT_EQ(audio_codec_text(std::string(100, 'x').c_str(), 8000, 1).size(), 63u);
}

}  // namespace
