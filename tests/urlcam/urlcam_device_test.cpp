// The URL camera's device interface in process: the host library loads mod_urlcam, the test runs its loop on
// a thread of its own against the RTSP peer and reads every frame handed over, the statistics texts, and
// what stop, stats and control do from another thread while the loop runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "plugin_host.hpp"
#include "stream_peers.hpp"
#include "subprocess.hpp"
#include "zarn/zarn.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

using namespace urlcam_test;

// One handed-over frame, copied out of the loop's zarn_frame so the test can inspect it after the
// callback returns. payload, config and analytics mirror the three data slots, and a slot that is
// absent leaves its member empty.
struct Received {
    int kind = 0;
    int codec = -1;
    int64_t pts = 0;
    bool key = false;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> config;
    std::string analytics;
};

class Frames {
  public:
    // Runs on the device loop's thread. Every slot is copied before the mutex is taken, so the
    // lock covers only the push_back, and of_kind on the test thread waits at most that long.
    static void deliver(zarn_frame* frame, void* data) {
        // A null frame is dropped and nothing is recorded.
        if (!frame) return;
        auto& self = *static_cast<Frames*>(data);
        Received r;
        r.kind = zarn_frame_get_kind(frame);
        r.codec = zarn_frame_get_codec(frame);
        r.pts = zarn_frame_get_pts_usec(frame);
        r.key = zarn_frame_is_key(frame) != 0;
        size_t size = 0;
        if (const auto* p =
                static_cast<const uint8_t*>(zarn_frame_get_data(frame, ZARN_FRAME_SLOT_PAYLOAD, &size)))
            r.payload.assign(p, p + size);
        if (const auto* p =
                static_cast<const uint8_t*>(zarn_frame_get_data(frame, ZARN_FRAME_SLOT_CONFIG, &size)))
            r.config.assign(p, p + size);
        // Analytics is kept as text of exactly `size` bytes, not up to a terminator.
        if (const auto* p =
                static_cast<const char*>(zarn_frame_get_data(frame, ZARN_FRAME_SLOT_ANALYTICS, &size)))
            r.analytics.assign(p, size);
        std::lock_guard lock(self.mutex_);
        self.frames_.push_back(std::move(r));
    }
    // Returns copies filtered by kind, in delivery order, so callers can iterate while the loop
    // keeps appending.
    std::vector<Received> of_kind(int kind) const {
        std::lock_guard lock(mutex_);
        std::vector<Received> out;
        for (const auto& f : frames_)
            if (f.kind == kind) out.push_back(f);
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Received> frames_;
};

// Yields "(absent)" when the statistic is missing, so a test can tell that apart from a stat whose
// text is empty, as STAT_AUDIO_CODEC_CONFIG is when audio is off. The returned buffer is freed
// with the host's allocator after copying.
std::string stat_text(const char* objid, const char* key) {
    char* value = zarn_stats_get_string(objid, key);
    if (!value) return "(absent)";
    std::string text(value);
    __zarn_free(value, __FILE__, __LINE__, __func__);
    return text;
}

class UrlDevice : public ::testing::Test {
  protected:
    // One plugin host with mod_urlcam loaded serves every test in the suite, and each test looks
    // up the URL interface again in SetUp.
    static void SetUpTestSuite() {
        host_ = std::make_unique<zarn::test::PluginHost>(std::vector<std::string>{"mod_urlcam"});
    }
    static void TearDownTestSuite() { host_.reset(); }

    void SetUp() override {
        iface_ = host_->device_interface("URL");
        ASSERT_NE(iface_, nullptr);
    }

    void attribute(const char* name, const std::string& value) { attrs_.set(name, value); }

    // Runs the loop on its own thread until `enough` holds, then stops it from this thread.
    int run_until(const char* objid, const std::function<bool()>& enough) {
        // DeviceRun performs init and teardown of the device state for this one run.
        zarn::test::DeviceRun device(iface_, attrs_, objid);
        EXPECT_TRUE(device.initialised());
        device.start([this](zarn_frame* frame) { Frames::deliver(frame, &frames_); });
        EXPECT_TRUE(zarn::test::wait_until(enough, 30s));
        // stats and control while the loop runs
        const zarn_device_stats stats = iface_->stats(device.state());
        for (const auto& slot : stats.slot) EXPECT_EQ(slot.i, 0) << "no RTP receiver state in FFmpeg's API";
        int32_t verbose = 0;
        // A verbose control with level 0, which must return 0.
        zarn_control_msg msg{ZARN_CONTROL_VERBOSE, &verbose};
        char* error = nullptr;
        EXPECT_EQ(iface_->control(device.state(), &msg, &error), 0);
        // The result of stop is returned for the caller to check, and every test here expects 0.
        return device.stop();
    }

    static inline std::unique_ptr<zarn::test::PluginHost> host_;
    zarn_device_interface* iface_ = nullptr;
    zarn::test::Attrs attrs_;
    Frames frames_;
};

TEST_F(UrlDevice, H264FramesCarryTheTimestampUnitAndTheConfiguration) {
    RtspServer server;
    attribute("DEVURL", server.url("/h264aac"));
    attribute("RTP_OVER_TCP", "on");
    const char* objid = "0c0ffee1";
    EXPECT_EQ(run_until(objid, [&] { return frames_.of_kind(ZARN_FRAME_VIDEO).size() >= 30; }), 0);

    const auto video = frames_.of_kind(ZARN_FRAME_VIDEO);
    ASSERT_GE(video.size(), 30u);
    EXPECT_TRUE(frames_.of_kind(ZARN_FRAME_AUDIO).empty()) << "AUDIO is off";
    EXPECT_TRUE(video.front().key) << "the first access unit handed over starts a picture sequence";
    for (size_t i = 0; i < video.size(); ++i) {
        const Received& f = video[i];
        EXPECT_EQ(f.codec, ZARN_CODEC_H264);
        if (i) {
            EXPECT_GT(f.pts, video[i - 1].pts) << i;
        }
        ASSERT_GT(f.payload.size(), 8u);
        // The payload starts with a timestamp unit: a start code and two fixed header bytes, a
        // length byte, the ZATime text and a closing byte. The access unit then follows behind its
        // own start code.
        const std::vector<uint8_t> head(f.payload.begin(), f.payload.begin() + 6);
        EXPECT_EQ(head, (std::vector<uint8_t>{0, 0, 0, 1, 0x06, 0x05}));
        // The text is the pts split into seconds and six-digit microseconds. For example, pts
        // 12345678 gives "ZATime: 12.345678", which is 17 characters. So payload[6] is 17, the
        // text fills bytes 7 to 23, the closing byte is at 24 and the next start code at 25 to 28.
        char text[64];
        std::snprintf(text, sizeof text, "ZATime: %lld.%06lld", static_cast<long long>(f.pts / 1000000),
                      static_cast<long long>(f.pts % 1000000));
        const size_t length = f.payload[6];
        ASSERT_EQ(length, std::strlen(text));
        EXPECT_EQ(std::string(f.payload.begin() + 7, f.payload.begin() + 7 + length), text);
        EXPECT_EQ(f.payload[7 + length], 0x3B);
        const std::vector<uint8_t> start(f.payload.begin() + 8 + length, f.payload.begin() + 12 + length);
        EXPECT_EQ(start, (std::vector<uint8_t>{0, 0, 0, 1})) << "the access unit follows behind a start code";
        ASSERT_GE(f.config.size(), 8u) << "parameter sets in slot 2";
        // Index 4 is the first byte after a four-byte start code, and its low five bits are the
        // NAL unit type.
        EXPECT_EQ(f.config[4] & 0x1F, 7) << "an SPS first";
    }
    EXPECT_EQ(stat_text(objid, "STAT_VIDEO_CODEC"), "h264");
    EXPECT_GT(stat_text(objid, "STAT_VIDEO_CODEC_CONFIG").size(), 8u);
    // With AUDIO off the audio statistics still exist, holding "none" and empty text rather than
    // "(absent)".
    EXPECT_EQ(stat_text(objid, "STAT_AUDIO_CODEC"), "none");
    EXPECT_EQ(stat_text(objid, "STAT_AUDIO_CODEC_CONFIG"), "");
}

TEST_F(UrlDevice, AacPassesWithAdtsHeadersAndItsConfiguration) {
    RtspServer server;
    attribute("DEVURL", server.url("/h264aac"));
    attribute("RTP_OVER_TCP", "on");
    attribute("AUDIO", "on");
    const char* objid = "0c0ffee2";
    EXPECT_EQ(run_until(objid, [&] { return frames_.of_kind(ZARN_FRAME_AUDIO).size() >= 30; }), 0);
    const auto audio = frames_.of_kind(ZARN_FRAME_AUDIO);
    ASSERT_GE(audio.size(), 30u);
    for (size_t i = 0; i < audio.size(); ++i) {
        const Received& f = audio[i];
        EXPECT_EQ(f.codec, ZARN_CODEC_AAC);
        if (i) {
            EXPECT_GT(f.pts, audio[i - 1].pts) << i;
        }
        ASSERT_GT(f.payload.size(), 7u);
        EXPECT_EQ(f.payload[0], 0xFF);
        EXPECT_EQ(f.payload[1] & 0xF0, 0xF0) << "ADTS sync word";
        // The ADTS frame length is 13 bits spread over bytes 3 to 5 and includes the header. For
        // example, bytes 0x00, 0x2E, 0x20 give (0x2E<<3)|(0x20>>5) = 369, which must equal the
        // whole payload size.
        const size_t frame_length = ((f.payload[3] & 3u) << 11) | (f.payload[4] << 3) | (f.payload[5] >> 5);
        EXPECT_EQ(frame_length, f.payload.size());
        ASSERT_GE(f.config.size(), 2u);
        // The top five bits of the first AudioSpecificConfig byte are the audio object type.
        EXPECT_EQ(f.config[0] >> 3, 2) << "AAC LC";
    }
    // rfind at position 0 is a prefix test: the text must start with codec, sample rate and
    // channel count, and it may carry more after that.
    EXPECT_EQ(stat_text(objid, "STAT_AUDIO_CODEC").rfind("aac/48000/1", 0), 0u);
    EXPECT_NE(stat_text(objid, "STAT_AUDIO_CODEC_CONFIG"), "");
}

TEST_F(UrlDevice, G711IsReencodedToAac) {
    RtspServer server;
    attribute("DEVURL", server.url("/g711"));
    attribute("RTP_OVER_TCP", "on");
    attribute("AUDIO", "on");
    const char* objid = "0c0ffee4";
    EXPECT_EQ(run_until(objid, [&] { return frames_.of_kind(ZARN_FRAME_AUDIO).size() >= 20; }), 0);
    const auto audio = frames_.of_kind(ZARN_FRAME_AUDIO);
    ASSERT_GE(audio.size(), 20u);
    for (const Received& f : audio) {
        EXPECT_EQ(f.codec, ZARN_CODEC_AAC);
        ASSERT_GT(f.payload.size(), 7u);
        EXPECT_EQ(f.payload[0], 0xFF);
        EXPECT_EQ(f.payload[1] & 0xF0, 0xF0) << "ADTS sync word";
        EXPECT_GE(f.config.size(), 2u);
    }
    // The statistic names the source codec while the delivered frames are AAC, so the re-encoding
    // shows in both places.
    EXPECT_EQ(stat_text(objid, "STAT_AUDIO_CODEC").rfind("pcm_mulaw/8000/1", 0), 0u);
    EXPECT_NE(stat_text(objid, "STAT_AUDIO_CODEC_CONFIG"), "");
}

// AAC Main announced in the SDP, with its audio stopping for 213 ms every two seconds: the silent frames that
// fill the gaps carry the stream's configuration in slot 2, byte for byte, and an ADTS header made from it
// (profile Main), as the stream's own frames do.
TEST_F(UrlDevice, SilentFramesCarryTheStreamsOwnAudioConfiguration) {
    RtspServer server;
    attribute("DEVURL", server.url("/aacgaps"));
    attribute("RTP_OVER_TCP", "on");
    attribute("AUDIO", "on");
    // Silent frames go in 256 us apart, the stream's own ones a frame (21.3 ms) apart.
    const auto silent_frames = [&] {
        const auto audio = frames_.of_kind(ZARN_FRAME_AUDIO);
        size_t n = 0;
        // A pts step of exactly 256 us between neighbours counts as one silent frame. Any other
        // step, including the 21.3 ms between the stream's own frames, adds nothing.
        for (size_t i = 1; i < audio.size(); ++i) n += audio[i].pts - audio[i - 1].pts == 256;
        return n;
    };
    EXPECT_EQ(run_until("0c0ffee5", [&] { return silent_frames() >= 10; }), 0);
    ASSERT_GE(silent_frames(), 10u);
    // Every audio frame, silent or not, must carry these same bytes, which are the configuration
    // the stream announces.
    const std::vector<uint8_t> stream_config = {0x09, 0x88};
    for (const Received& f : frames_.of_kind(ZARN_FRAME_AUDIO)) {
        EXPECT_EQ(f.codec, ZARN_CODEC_AAC);
        EXPECT_EQ(f.config, stream_config) << "at " << f.pts;
        ASSERT_GT(f.payload.size(), 7u);
        EXPECT_EQ(f.payload[0], 0xFF);
        // The top two bits of ADTS byte 2 are the profile (object type minus one), so 0 is Main,
        // matching the configuration.
        EXPECT_EQ(f.payload[2] >> 6, 0) << "ADTS profile Main at " << f.pts;
    }
}

// Every line of the camera names the file, line and function that wrote it, so a debug level set for one
// source file lets that file's DEBUG lines through and no others.
TEST_F(UrlDevice, LinesNameTheirOwnSourceFileAndItsDebugLevelGatesThem) {
    // The capture is held in an optional so it can be ended at a chosen point: right after its
    // lines are copied and before the debug settings are restored.
    std::optional<zarn::test::LogCapture> capture(std::in_place);
    const unsigned saved_options = zarn_options;
    // The previous options are saved here and put back afterwards, so later tests in the suite run
    // with the settings they had before.
    zarn_options |= ZARN_OPT_FLAG_DEBUG_MODULE;
    zarn_debug_set_by_module("stream_selection.cpp", 8);

    RtspServer server;
    attribute("DEVURL", server.url("/h264"));
    attribute("RTP_OVER_TCP", "on");
    EXPECT_EQ(run_until("0c0ffee6", [&] { return frames_.of_kind(ZARN_FRAME_VIDEO).size() >= 5; }), 0);
    const std::vector<std::string> lines = capture->lines();
    capture.reset();
    // Resets this file's level to 0 once the lines have been taken.
    zarn_debug_set_by_module("stream_selection.cpp", 0);
    zarn_options = saved_options;

    const auto holds = [&](const std::string& part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(holds("stream_selection.cpp:")) << "the file's own DEBUG lines";
    EXPECT_TRUE(holds(" select_streams: Got video stream: h264"));
    EXPECT_FALSE(holds("Allowed media types")) << "another file's DEBUG line stays out";
    EXPECT_FALSE(holds("host_log.cpp"));
}

TEST_F(UrlDevice, AStopBeforeTheLoopAbortsTheOpen) {
    RtspServer server;
    attribute("DEVURL", server.url("/h264"));
    void* state = nullptr;
    // Drives the interface by hand instead of through DeviceRun, so that stop comes before loop is
    // ever entered.
    ASSERT_EQ(iface_->init(attrs_.get(), "0c0ffee3", &state), 0);
    iface_->stop(state);
    // The loop must return AVERROR_EXIT, and destroy still runs afterwards to release the state.
    EXPECT_EQ(iface_->loop(state, &Frames::deliver, &frames_), AVERROR_EXIT);
    iface_->destroy(state);
}

}  // namespace
