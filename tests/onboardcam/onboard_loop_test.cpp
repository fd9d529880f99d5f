// The capture loop over the test pattern: H.264 frames through the host encoder from recycled picture
// records, the stop flag, the encoder failure; and the discovery snapshot as a JPEG.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include "attributes.hpp"
#include "log_capture.hpp"
#include "onboard_loop.hpp"
#include "onboard_state.hpp"
#include "snapshot.hpp"
#include "test_pattern.hpp"
#include "zarn/ao2.h"
#include "zarn/codec.h"
#include "zarn/cxx/handles.hpp"
#include "zarn/frame.h"
#include "zarn/utils.h"

namespace onboard_test {
namespace {

using zarn::test::Attrs;
using zarn::test::LogCapture;

using FrameRef = zarn::cxx::Ao2Ref<zarn_frame>;

// Decodes one coded picture (H.264 access unit or JPEG) with the host's decoder; its size, or 0x0.
std::pair<int, int> decoded_size(int codec, const void* data, size_t size) {
    zarn_video_decoder* decoder = zarn_video_decoder_create("test", codec, 0, 1);
    if (!decoder) return {0, 0};
    FrameRef frame(zarn_frame_alloc("test", ZARN_FRAME_VIDEO));
    zarn_frame_set_data(frame.get(), ZARN_FRAME_SLOT_PAYLOAD, const_cast<void*>(data), size,
                        ZARN_FRAME_DATA_BORROWED);
    std::pair<int, int> out{0, 0};
    if (zarn_video_decoder_decode(decoder, frame.get()) == 0) {
        const auto* picture =
            static_cast<const AVFrame*>(zarn_frame_get_data(frame.get(), ZARN_FRAME_SLOT_DECODED, nullptr));
        if (picture) out = {picture->width, picture->height};
    }
    zarn_video_decoder_destroy(&decoder);
    return out;
}

// What the host's receiver sees: every frame delivered, some of them kept a while (as a recorder would), and
// a stop asked for from the callback after `stop_after` frames.
struct Receiver {
    onboard_camera_state* state = nullptr;
    int stop_after = 0;
    size_t keep = 0;  // frames held at once
    std::deque<FrameRef> held;
    int delivered = 0;
    int with_picture = 0;  // frames that still showed a raw picture
    int wrong_codec = 0;
    int64_t last_us = 0;
    int not_advancing = 0;
    bool first_key = false;
    std::pair<int, int> first_size{0, 0};

    static void deliver(zarn_frame* frame, void* data) {
        auto& self = *static_cast<Receiver*>(data);
        self.take(frame);
    }
    void take(zarn_frame* frame) {
        ++delivered;
        if (zarn_frame_get_data(frame, ZARN_FRAME_SLOT_DECODED, nullptr)) ++with_picture;
        if (zarn_frame_get_codec(frame) != ZARN_CODEC_H264) ++wrong_codec;
        const int64_t us = zarn_frame_get_pts_usec(frame);
        if (us <= last_us) ++not_advancing;
        last_us = us;
        if (delivered == 1) {
            first_key = zarn_frame_is_key(frame) != 0;
            size_t size = 0;
            const void* payload = zarn_frame_get_data(frame, ZARN_FRAME_SLOT_PAYLOAD, &size);
            first_size = decoded_size(ZARN_CODEC_H264, payload, size);
        }
        ao2_ref(frame, +1);
        held.emplace_back(frame);
        if (held.size() > keep) held.pop_front();
        if (delivered == stop_after) state->request_stop();
    }
};

class OnboardLoop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { avdevice_register_all(); }
    void SetUp() override { zarn_host_set(onboard::kTestPatternSetting, "yes"); }
    void TearDown() override { zarn_host_set(onboard::kTestPatternSetting, "no"); }
};

// 300 pictures at 100 a second with ten frames held downstream: H.264 frames that decode at the camera's
// size, strictly increasing times, no picture left in a frame handed on, and never more records than the
// rate. A stop asked for at the 300th frame ends the loop with no frame after it, and the camera closed.
TEST_F(OnboardLoop, EncodesPooledPicturesUntilStopped) {
    LogCapture log;
    Attrs attrs{{"CAMERA", "Test pattern"}, {"IMAGESIZE", "320x240"}, {"FRAMERATE", "100"}};
    auto state = onboard::onboard_camera_init(attrs.get(), "cam-1");
    ASSERT_TRUE(state);
    Receiver receiver;
    receiver.state = state.get();
    receiver.stop_after = 300;
    receiver.keep = 10;
    EXPECT_EQ(0, onboard::onboard_loop(*state, &Receiver::deliver, &receiver));

    EXPECT_EQ(300, receiver.delivered);
    EXPECT_EQ(0, receiver.with_picture);
    EXPECT_EQ(0, receiver.wrong_codec);
    EXPECT_EQ(0, receiver.not_advancing);
    EXPECT_TRUE(receiver.first_key);
    EXPECT_EQ(std::make_pair(320, 240), receiver.first_size);
    EXPECT_FALSE(state->fmt_ctx);
    ASSERT_TRUE(state->pool);
    EXPECT_LE(state->pool->created(), 100u);
    EXPECT_GE(state->pool->created(), receiver.keep);
    EXPECT_EQ(1u, log.count(ZARN_LOG_LEVEL_NOTICE,
                            "Started stream from 'testsrc2=size=320x240:rate=100.000,format=yuv420p,realtime'"
                            ": 320x240/100.000/yuv420p, time base:1/100"));
    EXPECT_EQ(0u, log.count(ZARN_LOG_LEVEL_ERROR, ""));
    // Frames still held when the state goes return their records afterwards.
    state.reset();
    receiver.held.clear();
}

// A stop that came before the loop: the loop makes its encoder, reads nothing and closes the camera.
TEST_F(OnboardLoop, StopBeforeTheLoop) {
    Attrs attrs{{"CAMERA", "Test pattern"}, {"IMAGESIZE", "320x240"}, {"FRAMERATE", "30"}};
    auto state = onboard::onboard_camera_init(attrs.get(), "cam-1");
    ASSERT_TRUE(state);
    state->request_stop();
    Receiver receiver;
    receiver.state = state.get();
    EXPECT_EQ(0, onboard::onboard_loop(*state, &Receiver::deliver, &receiver));
    EXPECT_EQ(0, receiver.delivered);
    EXPECT_TRUE(state->encoder);
    EXPECT_FALSE(state->fmt_ctx);
    EXPECT_EQ(0u, state->pool->created());
    // One state serves one run.
    EXPECT_EQ(0, onboard::onboard_loop(*state, &Receiver::deliver, &receiver));
}

// An encoder that cannot be made for the stream is the one failure that gives -1.
TEST_F(OnboardLoop, EncoderFailureGivesMinusOne) {
    LogCapture log;
    Attrs attrs{{"CAMERA", "Test pattern"}, {"IMAGESIZE", "320x240"}, {"FRAMERATE", "30"}};
    auto state = onboard::onboard_camera_init(attrs.get(), "cam-1");
    ASSERT_TRUE(state);
    // Wider than any H.264 encoder takes.
    state->fmt_ctx->streams[state->video_index]->codecpar->width = 20000;
    Receiver receiver;
    receiver.state = state.get();
    EXPECT_EQ(-1, onboard::onboard_loop(*state, &Receiver::deliver, &receiver));
    EXPECT_EQ(0, receiver.delivered);
    EXPECT_EQ(1u, log.count(ZARN_LOG_LEVEL_ERROR, "Failed to create NR encoder"));
}

// The discovery snapshot of the test pattern: a JPEG of the format rule's size (320x240 lies in 301..599).
TEST_F(OnboardLoop, SnapshotIsAJpegOfTheRuleSize) {
    LogCapture log;
    const onboard::Snapshot snapshot = onboard::onboard_device_get_snapshot(onboard::test_pattern_device());
    ASSERT_TRUE(snapshot.data);
    ASSERT_GT(snapshot.size, 4u);
    EXPECT_EQ(0xFF, snapshot.data.get()[0]);
    EXPECT_EQ(0xD8, snapshot.data.get()[1]);
    EXPECT_EQ(std::make_pair(320, 240), decoded_size(ZARN_CODEC_MJPEG, snapshot.data.get(), snapshot.size));
    EXPECT_EQ(0u, log.count(ZARN_LOG_LEVEL_ERROR, ""));
}

// A device that cannot be opened leaves the item without a picture, after the ERROR line.
TEST_F(OnboardLoop, SnapshotOfAMissingCamera) {
    LogCapture log;
    onboard::onboard_device missing{"Gone",
                                    "/dev/video-onboard-test-missing",
                                    onboard::CaptureInput::v4l2,
                                    {{640, 480, 30.0f, AV_PIX_FMT_YUYV422}}};
    EXPECT_FALSE(onboard::onboard_device_get_snapshot(missing).data);
    EXPECT_EQ(1u, log.count(ZARN_LOG_LEVEL_ERROR, "avformat_open_input() failed"));
}

}  // namespace
}  // namespace onboard_test
