// Packet timing: absolute times for RTSP and other inputs, the skew rules, the time guard, the key-frame
// watchdog and the RTP statistics, driven by synthetic packet sequences with explicit clocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream_timing.hpp"
#include "trace_lines.hpp"

namespace {

using namespace zarn::urlcam;

constexpr int64_t kT0 = 1'700'000'000'000'000;  // wall clock at the first packet (us)
constexpr TimeBase kMicros{1, 1000000};
constexpr int kVideo = 0;
constexpr int kAudio = 1;

TimedPacket video(int64_t pts, TimeBase tb = kMicros) {
    return {kVideo, MediaKind::video, pts, tb};
}
TimedPacket audio_packet(int64_t pts, TimeBase tb = kMicros) {
    return {kAudio, MediaKind::audio, pts, tb};
}
WallClock at(int64_t arrival) {
    return {arrival, arrival};
}

int count_lines(const LogLines& log, LineKind kind, const std::string& part) {
    int n = 0;
    for (const auto& line : log.lines()) n += line.kind == kind && line.text.find(part) != std::string::npos;
    return n;
}

// One packet of a sequence and what it must give.
struct Step {
    TimedPacket packet;
    int64_t arrival;
    Verdict verdict;
    int64_t abs;  // expected time after the guard (ignored for end_loop)
};

struct SequenceCase {
    const char* name;
    bool is_rtsp;
    std::vector<Step> steps;
};

TEST(PacketTiming, Sequences) {
    const std::vector<SequenceCase> cases = {
        {"http takes the arrival time",
         false,
         {{video(AV_NOPTS_VALUE), kT0, Verdict::use, kT0},
          {video(5'000'000), kT0 + 40'000, Verdict::use, kT0 + 40'000},
          {audio_packet(123), kT0 + 50'000, Verdict::use, kT0 + 50'000}}},
        {"rtsp: the first packet of each stream is its arrival, later ones follow the pts",
         true,
         {{video(1'000), kT0, Verdict::use, kT0},
          {video(41'000), kT0 + 45'000, Verdict::use, kT0 + 40'000},
          {audio_packet(500'000), kT0 + 60'000, Verdict::use, kT0 + 60'000},
          {audio_packet(521'333), kT0 + 90'000, Verdict::use, kT0 + 81'333}}},
        {"rtsp without pts takes the origin",
         true,
         {{video(AV_NOPTS_VALUE), kT0, Verdict::use, kT0},
          {video(AV_NOPTS_VALUE), kT0 + 40'000, Verdict::use, kT0 + 3'000}}},
        {"a pts FFmpeg cannot rescale counts as none",
         true,
         {{video(1'000), kT0, Verdict::use, kT0},
          {video(INT64_MAX - 5, TimeBase{90000, 1}), kT0 + 40'000, Verdict::use, kT0 + 15'000}}},
        {"a pts whose sum with the origin is out of range counts as none",
         true,
         {{video(1'000), kT0, Verdict::use, kT0},
          {video(INT64_MAX - 10), kT0 + 40'000, Verdict::use, kT0 + 15'000}}},
        {"an unusable time base counts as no pts",
         true,
         {{video(1'000), kT0, Verdict::use, kT0},
          {video(2'000, TimeBase{1, 0}), kT0 + 40'000, Verdict::use, kT0 + 15'000}}},
        {"same video time: +3000",
         false,
         {{video(0), kT0, Verdict::use, kT0}, {video(0), kT0, Verdict::use, kT0 + 3'000}}},
        {"same audio time: +384",
         false,
         {{audio_packet(0), kT0, Verdict::use, kT0}, {audio_packet(0), kT0, Verdict::use, kT0 + 384}}},
        {"video going back: previous +15000",
         false,
         {{video(0), kT0, Verdict::use, kT0}, {video(0), kT0 - 100'000, Verdict::use, kT0 + 15'000}}},
        {"audio going back: previous +384",
         false,
         {{audio_packet(0), kT0, Verdict::use, kT0}, {audio_packet(0), kT0 - 5, Verdict::use, kT0 + 384}}},
        {"the first audio packet is never skipped, one 31 s later is",
         false,
         {{audio_packet(0), kT0, Verdict::use, kT0},
          {audio_packet(0), kT0 + 31'000'000, Verdict::skip, kT0 + 31'000'000},
          {audio_packet(0), kT0 + 20'000, Verdict::use, kT0 + 20'000}}},
        {"video is not checked for jumps",
         false,
         {{video(0), kT0, Verdict::use, kT0}, {video(0), kT0 + 31'000'000, Verdict::use, kT0 + 31'000'000}}},
        {"negative stream index is skipped",
         false,
         {{TimedPacket{-1, MediaKind::video, 0, kMicros}, kT0, Verdict::skip, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketClock clock(2, c.is_rtsp, true);
        AudioTimes audio;
        LogLines log;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = c.steps[i];
            auto result = clock.on_packet(s.packet, at(s.arrival), audio, false, log);
            EXPECT_EQ(result.verdict, s.verdict);
            if (s.verdict != Verdict::end_loop && s.packet.stream_index >= 0) {
                EXPECT_EQ(result.abs_us, s.abs);
            }
        }
    }
}

TEST(PacketTiming, HandOffTimeFollowsRtpTimeOnlyForRtsp) {
    struct Case {
        bool is_rtsp, follow;
        int64_t expected;
    };
    const Case cases[] = {
        {true, true, kT0 + 40'000}, {true, false, kT0 + 45'000}, {false, true, kT0 + 45'000}};
    for (const auto& c : cases) {
        PacketClock clock(1, c.is_rtsp, c.follow);
        AudioTimes audio;
        LogLines log;
        clock.on_packet(video(1'000), at(kT0), audio, false, log);
        auto result = clock.on_packet(video(41'000), at(kT0 + 45'000), audio, false, log);
        EXPECT_EQ(result.handoff_us, c.expected) << c.is_rtsp << c.follow;
    }
}

TEST(PacketTiming, NinetyKilohertzPtsIsRescaled) {
    PacketClock clock(1, true, true);
    AudioTimes audio;
    LogLines log;
    clock.on_packet(video(90, TimeBase{1, 90000}), at(kT0), audio, false, log);  // 1 ms
    auto result = clock.on_packet(video(90 + 3600, TimeBase{1, 90000}), at(kT0 + 41'000), audio, false, log);
    EXPECT_EQ(result.abs_us, kT0 + 40'000);
}

TEST(PacketTiming, InitialSkewIsTracedWhenVerbose) {
    PacketClock clock(1, true, true);
    AudioTimes audio;
    LogLines log;
    clock.on_packet(video(1'000), WallClock{kT0, kT0 + 2}, audio, true, log);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].kind, LineKind::verbose);
    EXPECT_EQ(log.lines()[0].text, "Adding initial skew to video stream: -998us\n");
    LogLines quiet;
    PacketClock other(1, true, true);
    other.on_packet(video(1'000), at(kT0), audio, false, quiet);
    EXPECT_TRUE(quiet.empty());
}

TEST(PacketTiming, LateStreamsOfAnyIndexShareTheFirstOrigin) {
    PacketClock clock(2, true, true);
    AudioTimes audio;
    LogLines log;
    clock.on_packet(video(1'000), at(kT0), audio, false, log);
    const TimedPacket late{12, MediaKind::video, AV_NOPTS_VALUE, kMicros};
    auto result = clock.on_packet(late, at(kT0 + 500'000), audio, false, log);
    EXPECT_EQ(result.verdict, Verdict::use);
    EXPECT_EQ(result.abs_us, kT0);
    EXPECT_EQ(clock.table().size(), 13u);
    const TimedPacket beyond{static_cast<int>(StreamTimingTable::kMaxStreams), MediaKind::video, 0, kMicros};
    EXPECT_EQ(clock.on_packet(beyond, at(kT0 + 600'000), audio, false, log).verdict, Verdict::skip);
}

// Packets every 40 ms of one stream, arriving 1 ms plus `drift(t)` later than their pts says (the first one
// on time).
struct DriftRun {
    std::vector<int64_t> applied_at;  // arrival offsets of the packets that applied a skew
    LogLines log;
    AudioTimes audio;
};

template <typename Drift>
DriftRun run_drift(MediaKind kind, int packets, Drift drift, AudioTimes start = {}) {
    DriftRun run;
    run.audio = start;
    PacketClock clock(2, true, true);
    const int index = kind == MediaKind::video ? kVideo : kAudio;
    for (int i = 0; i < packets; ++i) {
        const int64_t pts = 1'000 + i * 40'000;
        const int64_t offset = i * 40'000;
        const int64_t arrival = kT0 + offset + (i == 0 ? 0 : 1'000 + drift(offset));
        const size_t before = run.log.lines().size();
        auto r = clock.on_packet({index, kind, pts, kMicros}, at(arrival), run.audio, false, run.log);
        if (r.verdict == Verdict::end_loop) break;
        for (size_t l = before; l < run.log.lines().size(); ++l) {
            if (run.log.lines()[l].text.find("Applying skew") != std::string::npos)
                run.applied_at.push_back(offset);
        }
    }
    return run;
}

TEST(PacketTiming, LastingDriftIsAppliedAfterTenSecondsOnce) {
    // The stream runs 1 ms late, then 50 ms from 2 s on: first seen at 2 s, applied once more than 10 s
    // have passed.
    auto run = run_drift(MediaKind::video, 400, [](int64_t t) { return t >= 2'000'000 ? 49'000 : 0; });
    ASSERT_EQ(run.applied_at.size(), 1u);
    EXPECT_EQ(run.applied_at[0], 12'000'000);
    EXPECT_EQ(count_lines(run.log, LineKind::debug, "Applying skew to video pts: 0.50000\n"), 1);
}

TEST(PacketTiming, SignChangeRestartsTheTenSeconds) {
    auto run = run_drift(MediaKind::video, 500, [](int64_t t) {
        if (t < 2'000'000) return int64_t{0};
        return t < 8'000'000 ? int64_t{49'000} : int64_t{-51'000};
    });
    // +50 ms from 2 s to 8 s (not long enough), -50 ms from 8 s: first seen lasting at 8.04 s.
    ASSERT_EQ(run.applied_at.size(), 1u);
    EXPECT_EQ(run.applied_at[0], 18'040'000);
    EXPECT_EQ(count_lines(run.log, LineKind::debug, "Applying skew to video pts: 0.50000\n"), 1);
}

TEST(PacketTiming, SmallDriftIsNoise) {
    auto run = run_drift(MediaKind::video, 400, [](int64_t) { return 29'000; });  // 30 ms in all
    EXPECT_TRUE(run.applied_at.empty());
}

TEST(PacketTiming, AudioSkewOverThreeSecondsEndsTheLoop) {
    PacketClock clock(2, true, true);
    AudioTimes audio;
    LogLines log;
    EXPECT_EQ(clock.on_packet(audio_packet(1'000), at(kT0), audio, false, log).verdict, Verdict::use);
    // Opposite sign to the first skew: taken as the new skew.
    EXPECT_EQ(clock.on_packet(audio_packet(21'000), at(kT0 + 3'520'000), audio, false, log).verdict,
              Verdict::use);
    // Lasting: noted.
    EXPECT_EQ(clock.on_packet(audio_packet(41'000), at(kT0 + 3'540'000), audio, false, log).verdict,
              Verdict::use);
    EXPECT_FALSE(log.contains(LineKind::error, "Abnormal skew"));
    EXPECT_EQ(clock.on_packet(audio_packet(61'000), at(kT0 + 3'560'000), audio, false, log).verdict,
              Verdict::end_loop);
    EXPECT_TRUE(log.contains(LineKind::error, "Abnormal skew 3.500000\n"));
}

TEST(PacketTiming, VideoSkewOverThreeSecondsIsApplied) {
    auto run = run_drift(MediaKind::video, 300, [](int64_t t) { return t >= 1'000'000 ? 4'000'000 : 0; });
    EXPECT_EQ(run.applied_at.size(), 1u);
    EXPECT_FALSE(run.log.contains(LineKind::error, "Abnormal skew"));
}

TEST(PacketTiming, AppliedAudioSkewMovesAudioAndEncoderTimes) {
    struct Case {
        const char* name;
        AudioTimes start;
        int64_t last_after, encoder_after;
    };
    const Case cases[] = {
        {"both set", {kT0, kT0 + 7, 0, 0}, kT0 + 50'000, kT0 + 7 + 50'000},
        {"cleared times stay cleared", {0, 0, 0, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_drift(
            MediaKind::audio, 330, [](int64_t t) { return t >= 2'000'000 ? 49'000 : 0; }, c.start);
        ASSERT_EQ(run.applied_at.size(), 1u);
        EXPECT_TRUE(run.log.contains(LineKind::debug, "Applying skew to audio pts: 0.50000\n"));
        EXPECT_EQ(run.audio.last_audio_time, c.last_after);
        EXPECT_EQ(run.audio.encoder_pts, c.encoder_after);
    }
}

TEST(TimeGuard, WeirdAndBackwardMessages) {
    PacketClock clock(2, false, true);
    AudioTimes audio;
    LogLines log;
    clock.on_packet(video(0), at(kT0 + 1'500'000), audio, false, log);
    clock.on_packet(video(0), at(kT0 + 1'500'000), audio, false, log);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].kind, LineKind::debug);
    EXPECT_EQ(log.lines()[0].debug_level, 4);
    EXPECT_EQ(
        log.lines()[0].text,
        "Weird time of the video frame from remote source:  (1700000001.500000 == 1700000001.500000)\n");
    log.clear();
    clock.on_packet(video(0), at(kT0 + 1'000'000), audio, false, log);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text,
              "Oops, time of video stream went backwards (1700000001.000000 < 1700000001.503000)\n");
}

TEST(TimeGuard, ElevenBackwardsSayMoreThanTenOnceAndTheSixtyFirstEndsTheLoop) {
    PacketClock clock(2, false, true);
    AudioTimes audio;
    LogLines log;
    clock.on_packet(video(0), at(kT0), audio, false, log);
    int ended_at = 0;
    for (int i = 1; i <= 70; ++i) {
        auto r = clock.on_packet(video(0), at(kT0 - i), audio, false, log);
        if (r.verdict == Verdict::end_loop) {
            ended_at = i;
            break;
        }
        EXPECT_EQ(r.abs_us, kT0 + i * 15'000);
    }
    EXPECT_EQ(ended_at, 61);
    EXPECT_EQ(count_lines(log, LineKind::debug, "went backwards more than ten times"), 1);
    EXPECT_TRUE(log.contains(LineKind::error,
                             "Time is going backward for a long time period, and we can do "
                             "nothig. Stop it :(\n"));
}

TEST(TimeGuard, IncreasingTimeResetsTheBackwardCount) {
    PacketClock clock(2, false, true);
    AudioTimes audio;
    LogLines log;
    int64_t t = kT0;
    for (int round = 0; round < 5; ++round) {
        clock.on_packet(video(0), at(t += 1'000'000), audio, false, log);
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(clock.on_packet(video(0), at(t), audio, false, log).verdict, Verdict::use);
        }
        t += 60 * 3'000;
    }
}

TEST(TimeGuard, AudioNotIncreasingClearsTheGapAndMovesTheEncoderTime) {
    PacketClock clock(2, false, true);
    AudioTimes audio{kT0, kT0 + 100, 5'000, 0};
    LogLines log;
    clock.on_packet(audio_packet(0), at(kT0), audio, false, log);
    EXPECT_EQ(audio.lost_audio_us, 5'000);
    clock.on_packet(audio_packet(0), at(kT0), audio, false, log);
    EXPECT_EQ(audio.lost_audio_us, 0);
    EXPECT_EQ(audio.last_audio_time, 0);
    EXPECT_EQ(audio.encoder_pts, kT0 + 100 + 384);
}

TEST(TimeGuard, ThirtySecondAudioJumps) {
    PacketClock clock(2, false, true);
    AudioTimes audio;
    LogLines log;
    clock.on_packet(audio_packet(0), at(kT0), audio, false, log);
    for (int i = 1; i <= 31; ++i) {
        ASSERT_EQ(clock.on_packet(audio_packet(0), at(kT0 + 40'000'000 + i), audio, false, log).verdict,
                  Verdict::skip)
            << i;
    }
    EXPECT_EQ(audio.abnormal_pts_count, 31);
    EXPECT_TRUE(log.contains(LineKind::error,
                             "Abnormal audio pts: 1700000040.000001. Expected ~1700000000.000000. "
                             "Skipping frame...\n"));
    EXPECT_EQ(clock.on_packet(audio_packet(0), at(kT0 + 41'000'000), audio, false, log).verdict,
              Verdict::end_loop);

    // A normal packet in between starts the count again.
    PacketClock other(2, false, true);
    AudioTimes fresh;
    other.on_packet(audio_packet(0), at(kT0), fresh, false, log);
    for (int i = 1; i <= 20; ++i)
        other.on_packet(audio_packet(0), at(kT0 + 40'000'000 + i), fresh, false, log);
    EXPECT_EQ(other.on_packet(audio_packet(0), at(kT0 + 1'000), fresh, false, log).verdict, Verdict::use);
    EXPECT_EQ(fresh.abnormal_pts_count, 0);
    for (int i = 1; i <= 31; ++i) {
        EXPECT_EQ(other.on_packet(audio_packet(0), at(kT0 + 40'000'000 + i), fresh, false, log).verdict,
                  Verdict::skip);
    }
}

TEST(KeyFrameWatchdog, OnlyVideoKeyFramesFeedIt) {
    const int64_t m0 = 5'000'000;
    struct Case {
        const char* name;
        MediaKind kind;
        bool key;
        int64_t check_at;
        bool expired;
    };
    const Case cases[] = {
        {"29.9 s after opening", MediaKind::video, false, m0 + 29'999'999, false},
        {"30 s after opening", MediaKind::video, false, m0 + 30'000'000, true},
        {"audio key frames do not count", MediaKind::audio, true, m0 + 30'000'000, true},
        {"a video key frame at 20 s", MediaKind::video, true, m0 + 49'999'999, false},
        {"a video key frame at 20 s, 30 s later", MediaKind::video, true, m0 + 50'000'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyFrameWatchdog watchdog(m0);
        watchdog.frame_handed_over(c.kind, c.key, m0 + 20'000'000);
        LogLines log;
        EXPECT_EQ(watchdog.expired(c.check_at, log), c.expired);
        EXPECT_EQ(log.contains(LineKind::error, "Device did not send us key frames last 30 secs.\n"),
                  c.expired);
    }
    // A limit the host set.
    KeyFrameWatchdog short_limit(m0, 3'000'000);
    LogLines log;
    EXPECT_FALSE(short_limit.expired(m0 + 2'999'999, log));
    EXPECT_TRUE(short_limit.expired(m0 + 3'000'000, log));
}

}  // namespace

namespace {

using namespace zarn::urlcam;

TEST(TraceLines, ReceiveAndDelivery) {
    const std::vector<uint8_t> packet = {0x00, 0x00, 0x00, 0x01, 0x65};
    ReceivedPacket received;
    received.objid = 0x1a2b;
    received.data = packet;
    received.flags = 1;
    received.pts = 180000;
    received.previous_pts = 176400;
    received.time_base = {1, 90000};
    received.abs_us = 1700000000040000;
    received.arrival_us = 1700000000041234;
    EXPECT_EQ(
        receive_trace(received),
        "<- [00001a2b][V]: pkt->size: 5, pkt->flags: 1, pkt.pts: 2.000000 (180000), abs pts: "
        "1700000000.040000, now: \033[1m1700000000.041234\033[0m, tb: 1/90000, inc: 3600 (rtcp sync: 0, rtp "
        "ts: 0) '00 00 00 01 65 .....'\n");

    const std::vector<uint8_t> payload = {0x00, 0x00, 0x00, 0x01, 0x06, 0x05, 0x02, 'Z', 'A', 0x3B};
    HandedOverFrame frame;
    frame.objid = 0x1a2b;
    frame.payload = payload;
    frame.time_us = 1700000000040000;
    frame.skew_us = -1500000;
    frame.skew_since_us = 1700000000000000;
    frame.now_us = 1700000003500000;
    frame.jitter_ms = 1.25;
    EXPECT_EQ(
        delivery_trace(frame),
        "-> [00001a2b]\033[1m\033[32m[V]\033[0m size: 10, abs pts: \033[1m1700000000.040000\033[0m, skew: "
        "-1.500000(3s), jitter: 1.250ms '00 00 00 01 06 05 02 Z A ; .....'\n\n");
    frame.kind = MediaKind::audio;
    frame.skew_since_us = 0;
    EXPECT_EQ(
        delivery_trace(frame),
        "-> [00001a2b]\033[1m\033[35m[A]\033[0m size: 10, abs pts: \033[1m1700000000.040000\033[0m, skew: "
        "+1.500000(0s), jitter: 1.250ms '00 00 00 01 06 05 02 5a 41 3b .....'\n\n");
    // Dumps stop at 320 bytes, whatever the payload.
    const std::vector<uint8_t> big(1000, 0xAB);
    frame.payload = big;
    const std::string line = delivery_trace(frame);
    size_t dumped = 0;
    for (size_t at = line.find("ab "); at != std::string::npos; at = line.find("ab ", at + 3)) ++dumped;
    EXPECT_EQ(dumped, 320u);
}

}  // namespace
