// The URL camera end to end: `zarn run` with a camera on each kind of real peer (the GStreamer RTSP server,
// ffmpeg serving HTTP MPEG-TS, ffmpeg sending UDP MPEG-TS, GStreamer replaying a KLV recording), read through
// the runner's log: the delivery trace lines (verbose) carry each frame's time and the start of its payload.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "stream_peers.hpp"
#include "subprocess.hpp"
#include "zarn_run.hpp"

namespace {

using namespace urlcam_test;

// Frame times (microseconds) of the video delivery lines, in log order.
std::vector<long long> video_times(const std::string& log) {
    static const std::regex line(R"(\[V\]\x1b\[0m size: \d+, abs pts: \x1b\[1m(\d+)\.(\d{6}))");
    std::vector<long long> times;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        times.push_back(std::stoll((*it)[1]) * 1000000 + std::stoll((*it)[2]));
    return times;
}

size_t count(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}

// A runner with one URL camera, started at once, verbose (the delivery trace lines are what the tests read).
class Runner : public zarn::test::ZarnRun {
  public:
    // `general`: [general] settings besides (or instead of) the camera's defaults.
    explicit Runner(const std::string& url, std::map<std::string, std::string> attributes = {},
                    std::map<std::string, std::string> env = {},
                    std::map<std::string, std::string> general = {})
        : ZarnRun({camera(url, attributes)}, general_settings(std::move(general)), std::move(env)) {
        start();
    }
    ~Runner() {
        stop();
        // Sanitizer trees: a report in the runner fails the run whatever the test looked at.
        EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
    }

    // The closed recording segments of the camera.
    std::vector<std::filesystem::path> segments() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(recordings_dir("0c0ffee")))
            if (entry.path().extension() == ".ts") found.push_back(entry.path());
        return found;
    }
    bool wait_for_frames(size_t frames, std::chrono::milliseconds limit = 30s) const {
        return zarn::test::wait_until([&] { return video_times(log()).size() >= frames; }, limit);
    }
    // The UDP port the camera bound for a "udp://127.0.0.1:0" URL (the test waits until it is bound).
    int udp_port() const {
        std::optional<int> port;
        EXPECT_TRUE(zarn::test::wait_until(
            [&] { return (port = bound_port(process()->pid(), true)).has_value(); }, 20s))
            << log();
        return port.value_or(0);
    }

  private:
    static zarn::test::ConfigSection camera(const std::string& url,
                                            const std::map<std::string, std::string>& attributes) {
        zarn::test::ConfigSection section{"0c0ffee", {{"type", "URL"}, {"DEVURL", url}}};
        section.values.insert(section.values.end(), attributes.begin(), attributes.end());
        return section;
    }
    static std::vector<std::pair<std::string, std::string>> general_settings(
        std::map<std::string, std::string> general) {
        general.emplace("verbose", "yes");
        general.emplace("debug_modules", "mod_urlcam:10");
        return {general.begin(), general.end()};
    }
};

void expect_increasing(const std::vector<long long>& times) {
    ASSERT_GE(times.size(), 2u);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << "frame " << i;
}

struct RtspCase {
    const char* mount;
    const char* transport;  // RTP_OVER_TCP
    bool timestamp_unit;    // H.264/H.265 payloads begin with it; JPEG pictures do not
};

class RtspDelivery : public ::testing::TestWithParam<RtspCase> {};

TEST_P(RtspDelivery, DeliversTimedFrames) {
    const RtspCase& c = GetParam();
    RtspServer server;
    Runner runner(server.url(c.mount), {{"RTP_OVER_TCP", c.transport}});
    ASSERT_TRUE(runner.wait_for_frames(25)) << runner.log();
    const std::string log = runner.log();
    expect_increasing(video_times(log));
    const bool tcp = std::string(c.transport) != "off";
    EXPECT_NE(log.find(std::string("RTP Transport: ") + (tcp ? "tcp" : "udp")), std::string::npos) << log;
    if (c.timestamp_unit)
        EXPECT_GE(count(log, "Z A T i m e : "), 25u) << "the timestamp unit's text leads every payload";
    else
        EXPECT_EQ(count(log, "Z A T i m e : "), 0u);
    // The server's first sender report marks the packets that follow it.
    EXPECT_TRUE(zarn::test::wait_until([&] { return count(runner.log(), "rtcp sync: 1") > 0; }, 20s))
        << runner.log();
    EXPECT_EQ(runner.stop(), 0);
    EXPECT_EQ(count(runner.log(), "Could not read frame from device"), 0u) << "a stop is not a read failure";
}

INSTANTIATE_TEST_SUITE_P(Mounts, RtspDelivery,
                         ::testing::Values(RtspCase{"/h264", "on", true}, RtspCase{"/h264", "off", true},
                                           RtspCase{"/h265", "on", true}, RtspCase{"/mjpeg", "on", false}));

// Audio frames (AAC with ADTS headers, whatever the source codec) travel beside the video.
class RtspAudio : public ::testing::TestWithParam<const char*> {};

TEST_P(RtspAudio, DeliversAdtsFramedAac) {
    RtspServer server;
    Runner runner(server.url(GetParam()), {{"RTP_OVER_TCP", "on"}, {"AUDIO", "on"}});
    static const std::regex audio_line(
        R"(\[A\]\x1b\[0m size: \d+, abs pts: \x1b\[1m\d+\.\d{6}.*?'(\S\S \S\S))");
    const auto adts_frames = [&] {
        const std::string log = runner.log();
        size_t n = 0;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), audio_line); it != std::sregex_iterator();
             ++it)
            n += (*it)[1] == "ff f1" || (*it)[1] == "ff f9";
        return n;
    };
    EXPECT_TRUE(zarn::test::wait_until([&] { return adts_frames() >= 20; }, 30s)) << runner.log();
    EXPECT_GE(video_times(runner.log()).size(), 5u);
    EXPECT_EQ(runner.stop(), 0);
    // The set-up lines of the audio stream, its extradata (the SDP's) whenever there is one, and receive
    // lines whose first increment of each stream counts from 0.
    const std::string log = runner.log();
    const bool aac = std::string(GetParam()) == "/h264aac";
    EXPECT_EQ(count(log, aac ? "Audio stream: 48000/1/aac, time base:1/48000, extradata: 2"
                             : "Audio stream: 8000/1/pcm_mulaw, time base:1/8000, extradata: 0"),
              1u)
        << log;
    EXPECT_EQ(
        count(log,
              "Audio extradata\x1b[0m: '11 88 '. Object type: 2. Sampling index: 3. Chan config index: 1"),
        aac ? 1u : 0u)
        << log;
    EXPECT_GE(count(log, "<- [00c0ffee][A]"), 1u) << log;
    EXPECT_EQ(count(log, "inc: 9223372036854775807"), 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(Mounts, RtspAudio, ::testing::Values("/h264aac", "/g711"));

// Packets of each stream in a recorded segment, by media type.
std::map<AVMediaType, int> packets_by_type(const std::filesystem::path& segment) {
    AVFormatContext* raw = nullptr;
    std::map<AVMediaType, int> packets;
    if (avformat_open_input(&raw, segment.c_str(), nullptr, nullptr) != 0) return packets;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(
        raw, [](AVFormatContext* c) { avformat_close_input(&c); });
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return packets;
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                          [](AVPacket* p) { av_packet_free(&p); });
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        ++packets[input->streams[packet->stream_index]->codecpar->codec_type];
        av_packet_unref(packet.get());
    }
    return packets;
}

// AAC announced with a configuration of its own (AAC Main), whose audio stops for 213 ms every two seconds:
// the silent frames that fill the gaps carry the stream's configuration, so the recorder sees one audio
// format all along, keeps one segment and records audio through the gaps.
TEST(UrlCameraEndToEnd, SilentFramesCarryTheStreamsAudioConfigurationIntoTheRecording) {
    RtspServer server;
    Runner runner(server.url("/aacgaps"), {{"RTP_OVER_TCP", "on"}, {"AUDIO", "on"}, {"record", "on"}}, {},
                  {{"debug_modules", "mod_urlcam:10, writer.cpp:2"}});
    ASSERT_TRUE(runner.wait_for_log("Missed audio frames:", 3, 40s)) << runner.log();
    // A key frame after the last gap (one a second), where a changed audio format would start a segment.
    ASSERT_TRUE(runner.wait_for_frames(video_times(runner.log()).size() + 30)) << runner.log();
    ASSERT_EQ(runner.stop(), 0) << runner.log();
    const std::string log = runner.log();
    EXPECT_EQ(count(log, "audio configuration"), 1u) << log;
    const std::vector<std::filesystem::path> segments = runner.segments();
    ASSERT_EQ(segments.size(), 1u) << log;
    // Audio all along: 1024 samples at 48 kHz a frame, gaps filled, beside 25 pictures a second.
    const auto packets = packets_by_type(segments[0]);
    ASSERT_TRUE(packets.count(AVMEDIA_TYPE_VIDEO) && packets.count(AVMEDIA_TYPE_AUDIO)) << log;
    const double video_s = packets.at(AVMEDIA_TYPE_VIDEO) / 25.0;
    const double audio_s = packets.at(AVMEDIA_TYPE_AUDIO) * 1024 / 48000.0;
    EXPECT_GT(video_s, 3.0);
    EXPECT_GT(audio_s, video_s - 0.5) << packets.at(AVMEDIA_TYPE_AUDIO) << " audio frames";
}

struct HttpCase {
    FfmpegHttpServer::Format format;
    bool tls;
};

class HttpDelivery : public ::testing::TestWithParam<HttpCase> {};

TEST_P(HttpDelivery, DeliversFramesInArrivalOrder) {
    FfmpegHttpServer server(GetParam().format, GetParam().tls);
    Runner runner(server.url());
    ASSERT_TRUE(runner.wait_for_frames(25)) << runner.log();
    expect_increasing(video_times(runner.log()));
    EXPECT_EQ(count(runner.log(), "rtcp sync: 1"), 0u) << "only RTSP has sender reports";
    EXPECT_EQ(runner.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, HttpDelivery,
                         ::testing::Values(HttpCase{FfmpegHttpServer::Format::mpegts, false},
                                           HttpCase{FfmpegHttpServer::Format::mpegts, true},
                                           HttpCase{FfmpegHttpServer::Format::mjpeg, false}));

TEST(UrlCameraEndToEnd, LengthPrefixedH264OverHttpFlvBecomesAnnexB) {
    // ffmpeg's HTTP listener refuses port 0.
    zarn::test::TempDir dir;
    const auto flv_url = [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/live.flv"; };
    int port = 0;
    const auto server = start_on_free_port(
        [&](int free) {
            return std::vector<std::string>{"/usr/bin/ffmpeg",
                                            "-loglevel",
                                            "error",
                                            "-re",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "testsrc=size=320x240:rate=25",
                                            "-c:v",
                                            "libx264",
                                            "-preset",
                                            "ultrafast",
                                            "-g",
                                            "25",
                                            "-pix_fmt",
                                            "yuv420p",
                                            "-an",
                                            "-f",
                                            "flv",
                                            "-listen",
                                            "1",
                                            flv_url(free)};
        },
        [](Process& peer, int free) { return port_listening(peer.pid(), free); }, false, dir.path(), port);
    const std::string url = flv_url(port);
    Runner runner(url);
    ASSERT_TRUE(runner.wait_for_frames(25)) << runner.log();
    const std::string log = runner.log();
    expect_increasing(video_times(log));
    // Behind the timestamp unit (its last byte 3B shows as ";") a start code, never a length field.
    EXPECT_GE(count(log, "; 00 00 00 01 "), 25u) << log;
    EXPECT_EQ(runner.stop(), 0);
}

TEST(UrlCameraEndToEnd, UdpMpegTsDeliversFrames) {
    Runner runner("udp://127.0.0.1:0");
    FfmpegSender sender(FfmpegSender::Transport::udp, runner.udp_port());
    ASSERT_TRUE(runner.wait_for_frames(25)) << runner.log();
    expect_increasing(video_times(runner.log()));
    EXPECT_EQ(runner.stop(), 0);
}

TEST(UrlCameraEndToEnd, RtpMpegTsLearnsItsStreamsFromThePackets) {
    // Raw RTP carrying MPEG-TS opens without streams: they are read from the first packets.
    const int port = free_port(true);
    Runner runner("rtp://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(runner.wait_for_log("Opening URL: rtp://", 1, 20s)) << runner.log();
    FfmpegSender sender(FfmpegSender::Transport::rtp, port);
    ASSERT_TRUE(runner.wait_for_frames(25)) << runner.log();
    expect_increasing(video_times(runner.log()));
    EXPECT_EQ(count(runner.log(), "We did not find any known video stream"), 0u);
    EXPECT_EQ(runner.stop(), 0);
}

TEST(UrlCameraEndToEnd, KlvOverRtspCarryingMpegTs) {
    RtspServer server;
    Runner runner(server.url("/klvts"), {{"RTP_OVER_TCP", "on"}});
    ASSERT_TRUE(runner.wait_for_log("ana_str: [{", 3, 40s)) << runner.log();
    // A frame's own line follows the records it carries.
    EXPECT_TRUE(runner.wait_for_frames(3)) << runner.log();
    EXPECT_EQ(runner.stop(), 0);
}

// Two H.264 pictures sizes one after the other in one transport stream.
std::string two_sizes_stream(const zarn::test::TempDir& dir) {
    std::string joined;
    for (const char* size : {"320x240", "640x480"}) {
        const std::string part = dir / (std::string(size) + ".ts");
        Process encode({"/usr/bin/ffmpeg",
                        "-loglevel",
                        "error",
                        "-f",
                        "lavfi",
                        "-i",
                        std::string("testsrc=size=") + size + ":rate=25",
                        "-t",
                        "3",
                        "-c:v",
                        "libx264",
                        "-preset",
                        "ultrafast",
                        "-g",
                        "25",
                        "-pix_fmt",
                        "yuv420p",
                        "-f",
                        "mpegts",
                        part},
                       dir.path());
        EXPECT_EQ(encode.wait(60s), 0) << encode.err();
        joined += zarn::test::read_file(part);
    }
    zarn::test::write_file(dir / "two_sizes.ts", joined);
    return dir / "two_sizes.ts";
}

TEST(UrlCameraEndToEnd, ASizeChangeEndsTheRunAndTheRunnerStartsItAgain) {
    zarn::test::TempDir dir;
    const std::string stream = two_sizes_stream(dir);
    Runner runner("udp://127.0.0.1:0");
    const int port = runner.udp_port();
    Process sender({"/usr/bin/ffmpeg", "-loglevel", "error", "-re", "-i", stream, "-c", "copy", "-f",
                    "mpegts", "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"},
                   dir.path());
    ASSERT_TRUE(runner.wait_for_log("Video size changed from 320x240 to 640x480", 1, 30s)) << runner.log();
    EXPECT_TRUE(runner.wait_for_log("loop ended with " + std::to_string(AVERROR_INPUT_CHANGED), 1, 30s))
        << runner.log();
    EXPECT_TRUE(runner.wait_for_log("Device '0c0ffee' (URL) started", 2, 30s)) << runner.log();
}

TEST(UrlCameraEndToEnd, AStreamWithoutKeyFramesEndsAtTheWatchdogLimitWhateverItsAudio) {
    // One key frame at the start, then none for 80 s; the audio keeps flowing and never counts as one. The
    // watchdog's limit (30 s by default, pinned by the unit tests) is set to 5 s here.
    Runner runner("udp://127.0.0.1:0", {{"AUDIO", "on"}}, {}, {{"urlcam_key_frame_timeout", "5"}});
    const int port = runner.udp_port();
    zarn::test::TempDir dir;
    Process sender({"/usr/bin/ffmpeg",
                    "-loglevel",
                    "error",
                    "-re",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc=size=320x240:rate=25",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=frequency=440:sample_rate=48000",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-x264-params",
                    "keyint=2000:min-keyint=2000:scenecut=0",
                    "-pix_fmt",
                    "yuv420p",
                    "-c:a",
                    "aac",
                    "-f",
                    "mpegts",
                    "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"},
                   dir.path());
    ASSERT_TRUE(runner.wait_for_log("Device did not send us key frames last 30 secs.", 1, 60s))
        << runner.log();
    const std::string log = runner.log();
    const std::string before = log.substr(0, log.find("Device did not send us key frames"));
    EXPECT_GE(count(before, "[A]\x1b[0m size:"), 100u) << "audio frames were handed over all along";
    EXPECT_TRUE(runner.wait_for_log("Device '0c0ffee' (URL) started", 2, 30s)) << runner.log();
}

TEST(UrlCameraEndToEnd, StopEndsABlockingRead) {
    // Nobody sends: the loop blocks in the read until the stop interrupts it.
    Runner runner("udp://127.0.0.1:0");
    ASSERT_NE(runner.udp_port(), 0);
    EXPECT_EQ(runner.stop(), 0) << runner.log();
    EXPECT_GE(count(runner.log(), "Interrupt blocking operations"), 1u) << runner.log();
}

TEST(UrlCameraEndToEnd, AStalledServerEndsTheLoopAndTheRunnerStartsItAgain) {
    RtspServer server;
    Runner runner(server.url("/h264"), {{"RTP_OVER_TCP", "on"}});
    ASSERT_TRUE(runner.wait_for_frames(10)) << runner.log();
    kill(server.process().pid(), SIGSTOP);
    const bool failed = runner.wait_for_log("Could not read frame from device", 1, 40s);
    kill(server.process().pid(), SIGCONT);
    ASSERT_TRUE(failed) << runner.log();
    EXPECT_NE(runner.log().find("Connection timed out"), std::string::npos) << runner.log();
    ASSERT_TRUE(runner.wait_for_log("Device '0c0ffee' (URL) started", 2, 40s)) << runner.log();
    const size_t before = video_times(runner.log()).size();
    EXPECT_TRUE(runner.wait_for_frames(before + 10)) << runner.log();
}

// The KLV recording replayed over UDP, recorded: the records travel with the next video frame, and the closed
// segment is H.264 that libavformat reads, with the records and their times in the .jsonl beside it.
TEST(UrlCameraEndToEnd, KlvRecordsTravelWithTheNextVideoFrameAndAreRecorded) {
    Runner runner("udp://127.0.0.1:0", {{"record", "on"}});
    KlvUdpReplay replay(runner.udp_port());
    // About three loops of the one-second recording.
    ASSERT_TRUE(runner.wait_for_log("ana_str: [{", 90, 60s)) << runner.log();
    ASSERT_EQ(runner.stop(), 0) << runner.log();
    // Read after the stop: frames keep arriving (and being recorded) until the runner has ended.
    const std::string log = runner.log();
    EXPECT_GE(count(log, "] KLV"), 90u) << log;
    EXPECT_GE(video_times(log).size(), 90u) << log;

    const std::vector<std::filesystem::path> segments = runner.segments();
    ASSERT_EQ(segments.size(), 1u) << "one closed segment (no .part left)";
    AVFormatContext* raw = nullptr;
    ASSERT_EQ(avformat_open_input(&raw, segments[0].c_str(), nullptr, nullptr), 0);
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(
        raw, [](AVFormatContext* c) { avformat_close_input(&c); });
    ASSERT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
    ASSERT_GE(input->nb_streams, 1u);
    EXPECT_EQ(input->streams[0]->codecpar->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(input->streams[0]->codecpar->width, 160);
    // The frames seen in the log (30 a second), give or take the ones before the first key frame.
    const double seconds = static_cast<double>(input->duration) / AV_TIME_BASE;
    EXPECT_GT(seconds, 2.0);
    EXPECT_LT(seconds, static_cast<double>(video_times(log).size()) / 30 + 1);

    std::filesystem::path jsonl = segments[0];
    jsonl.replace_extension(".jsonl");
    std::istringstream lines(zarn::test::read_file(jsonl));
    static const std::regex record(
        R"re(^\{"time":(\d+),"offset":([0-9.e-]+),"record":\{.*"Geo".*"pts":"\d{14}\.\d{6}"\}\}$)re");
    long long previous = 0;
    size_t records = 0;
    for (std::string line; std::getline(lines, line); ++records) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, record)) << line;
        const long long time = std::stoll(m[1]);
        EXPECT_GE(time, previous) << line;
        EXPECT_GE(std::stod(m[2]), 0.0) << line;
        previous = time;
    }
    EXPECT_GE(records, 60u);
}

// The runner on a clock a year ahead that runs a quarter faster than the stream (libfaketime): the frame
// times follow that clock and keep increasing, and once the drift has lasted 10 s it is applied to the
// stream.
TEST(UrlCameraEndToEnd, TimesFollowAFakedClockThatDrifts) {
    const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    if (!std::filesystem::exists(faketime)) GTEST_SKIP() << "libfaketime is not installed";
    RtspServer server;
    const long long real_start = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    Runner runner(server.url("/h264"), {{"RTP_OVER_TCP", "on"}, {"record", "off"}},
                  {{"LD_PRELOAD", faketime}, {"FAKETIME", "+365d x1.25"}, {"DONT_FAKE_MONOTONIC", "1"}});
    ASSERT_TRUE(runner.wait_for_log("Applying skew to video pts", 1, 60s)) << runner.log();
    const size_t applied_at = video_times(runner.log()).size();
    ASSERT_TRUE(runner.wait_for_frames(applied_at + 25)) << runner.log();
    const std::vector<long long> times = video_times(runner.log());
    expect_increasing(times);
    const long long year = 365LL * 86400 * 1000000;
    EXPECT_GT(times.front(), real_start + year - 60LL * 1000000);
    EXPECT_LT(times.back(), real_start + year + 600LL * 1000000);
    // 10 s of a clock that gains 0.25 s a second over the stream: about 2 s applied at once.
    static const std::regex applied(R"(Applying skew to video pts: (\d+)\.(\d+))");
    std::smatch m;
    const std::string log = runner.log();
    ASSERT_TRUE(std::regex_search(log, m, applied));
    EXPECT_GE(std::stoll(m[1]), 1) << m[0];
    EXPECT_EQ(runner.stop(), 0) << runner.log();
}

}  // namespace
