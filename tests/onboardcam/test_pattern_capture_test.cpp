// The test-pattern device captured through FFmpeg's lavfi input, as the camera opens it.
#include <gtest/gtest.h>

#include <chrono>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include "capture_input.hpp"
#include "capture_plan.hpp"
#include "frame_clock.hpp"
#include "log_capture.hpp"
#include "onboardcam_discovery.hpp"
#include "picture.hpp"
#include "test_pattern.hpp"
#include "zarn/utils.h"

namespace onboard_test {
namespace {

using zarn::test::LogCapture;

class TestPatternCapture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { avdevice_register_all(); }
};

TEST_F(TestPatternCapture, HostSettingListsTheTestPattern) {
    zarn_host_set(onboard::kTestPatternSetting, "no");
    EXPECT_FALSE(onboard::current_list_options().test_pattern);
    zarn_host_set(onboard::kTestPatternSetting, "yes");
    const onboard::ListOptions options = onboard::current_list_options();
    EXPECT_TRUE(options.test_pattern);
    EXPECT_TRUE(options.v4l2_input);
    EXPECT_TRUE(options.lavfi_input);
    const onboard::DeviceList list = onboard::onboard_device_get_list();
    ASSERT_FALSE(list.devices.empty());
    EXPECT_EQ(onboard::kTestPatternName, list.devices.back().name);
    zarn_host_set(onboard::kTestPatternSetting, "no");
}

// A few pictures at 320x240 yuv420p: whole packed pictures, one frame period apart in device time, and
// delivered no faster than the rate.
TEST_F(TestPatternCapture, DeliversPacedPackedPictures) {
    const onboard::PlanResult result =
        onboard::plan_capture({"Test pattern", "320x240", "30"}, {true, true, true}, [] {
            return onboard::DeviceList{{onboard::test_pattern_device()}, {}};
        });
    ASSERT_TRUE(result.plan) << result.error;
    const onboard::CapturePlan& plan = *result.plan;
    onboard::OpenedInput opened = onboard::open_capture(plan.input, plan.url, plan.options, true);
    ASSERT_TRUE(opened.input) << opened.error;
    AVFormatContext& input = *opened.input;
    const int video = onboard::first_video_stream(input);
    const AVStream& stream = *input.streams[video];
    EXPECT_EQ(320, stream.codecpar->width);
    EXPECT_EQ(240, stream.codecpar->height);
    EXPECT_EQ(AV_PIX_FMT_YUV420P, stream.codecpar->format);

    constexpr int kPictures = 6;
    zarn::cxx::AvPacket packet(av_packet_alloc());
    zarn::cxx::AvFrame picture(av_frame_alloc());
    onboard::FrameClock clock;
    int64_t first_us = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPictures; ++i) {
        ASSERT_GE(av_read_frame(&input, packet.get()), 0);
        ASSERT_EQ(video, packet->stream_index);
        EXPECT_EQ(115200, packet->size);
        EXPECT_FALSE(onboard::describe_picture(*picture, packet->data, packet->size, plan.pix_fmt, plan.width,
                                               plan.height));
        const timeval device = onboard::device_time(packet->pts, stream.time_base);
        const int64_t device_us = int64_t{device.tv_sec} * 1000000 + device.tv_usec;
        if (i == 0) first_us = device_us;
        // One frame period (1/30 s) per picture in device time.
        EXPECT_EQ(av_rescale_q(i, {1, 30}, {1, 1000000}), device_us - first_us);
        // Paced pictures keep to the device clock: no clock message.
        EXPECT_TRUE(clock.next(device, zarn_tvnow()).lines.empty());
        av_packet_unref(packet.get());
    }
    // realtime holds each picture until its time: five periods cannot pass quicker than 5/30 s.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(5 * 1000 / 30 - 5));
}

TEST_F(TestPatternCapture, SnapshotPictureOfTheTestPattern) {
    LogCapture log;
    auto snapshot = onboard::grab_snapshot_picture(onboard::test_pattern_device());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(320, snapshot->format.width);
    EXPECT_EQ(115200, snapshot->packet->size);
    EXPECT_EQ(snapshot->packet->data, snapshot->picture->data[0]);
    EXPECT_EQ(0u, log.count(ZARN_LOG_LEVEL_ERROR, ""));
}

TEST_F(TestPatternCapture, OpenFailureGivesTheReason) {
    onboard::OpenedInput opened =
        onboard::open_capture(onboard::CaptureInput::test_pattern, "nosuchfilter=size=1x1", {}, true);
    EXPECT_FALSE(opened.input);
    EXPECT_FALSE(opened.error.empty());

    // A camera that went away: FFmpeg's v4l2 input names the reason.
    opened = onboard::open_capture(
        onboard::CaptureInput::v4l2, "/dev/video-onboard-test-missing",
        {{"video_size", "640x480"}, {"pixel_format", "yuyv422"}, {"rtbufsize", "18432000"}}, true);
    EXPECT_FALSE(opened.input);
    EXPECT_EQ("No such file or directory", opened.error);
}

}  // namespace
}  // namespace onboard_test
