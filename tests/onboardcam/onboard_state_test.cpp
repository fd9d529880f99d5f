// The camera's state as init makes it, and its picture records recycled over a capture of the test pattern.
#include <gtest/gtest.h>

#include <deque>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include "attributes.hpp"
#include "capture_input.hpp"
#include "log_capture.hpp"
#include "onboard_state.hpp"
#include "picture.hpp"
#include "picture_source.hpp"
#include "test_pattern.hpp"
#include "v4l2_io.hpp"
#include "zarn/utils.h"

namespace onboard_test {
namespace {

using zarn::test::Attrs;
using zarn::test::LogCapture;

class OnboardState : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { avdevice_register_all(); }
    void SetUp() override { zarn_host_set(onboard::kTestPatternSetting, "yes"); }
    void TearDown() override { zarn_host_set(onboard::kTestPatternSetting, "no"); }
};

// 300 pictures with up to five held downstream at a time: the records are made once and recycled.
TEST_F(OnboardState, PictureRecordsAreRecycled) {
    LogCapture log;
    Attrs attrs{{"CAMERA", "Test pattern"}, {"IMAGESIZE", "320x240"}, {"FRAMERATE", "100"}};
    auto state = onboard::onboard_camera_init(attrs.get(), "cam-1");
    ASSERT_TRUE(state);
    EXPECT_EQ("testsrc2=size=320x240:rate=100.000,format=yuv420p,realtime", state->url);
    EXPECT_EQ(100, state->framerate);
    EXPECT_STREQ("cam-1", state->objid);
    ASSERT_TRUE(state->pool);
    EXPECT_EQ(AV_PIX_FMT_YUV420P, state->pool->shape().pix_fmt);

    constexpr int kPictures = 300;
    constexpr size_t kHeld = 5;
    onboard::PictureSource source(*state);
    std::deque<onboard::PictureRecord*> downstream;
    int64_t last_us = 0;
    for (int i = 0; i < kPictures; ++i) {
        onboard::CapturedPicture captured;
        ASSERT_EQ(onboard::PassResult::picture, source.next(captured));
        const AVFrame& picture = *captured.record->picture;
        EXPECT_EQ(320, picture.width);
        EXPECT_EQ(captured.record->packet->data, picture.data[0]);
        // Times handed on always advance.
        const int64_t us = int64_t{captured.time.tv_sec} * 1000000 + captured.time.tv_usec;
        EXPECT_GT(us, last_us);
        last_us = us;
        downstream.push_back(captured.record);
        if (downstream.size() > kHeld) {
            zarnframe_custom_destructor(nullptr, downstream.front());
            downstream.pop_front();
        }
    }
    EXPECT_EQ(kHeld + 1, state->pool->created());
    // Records still held when the state goes are released as they come back.
    state.reset();
    for (onboard::PictureRecord* record : downstream) zarnframe_custom_destructor(nullptr, record);
    EXPECT_EQ(0u, log.count(ZARN_LOG_LEVEL_ERROR, ""));
}

// Packets shorter than the pictures the pool expects are dropped, each with an ERROR line.
TEST_F(OnboardState, ShortPicturesAreDropped) {
    LogCapture log;
    Attrs attrs{{"CAMERA", "Test pattern"}, {"IMAGESIZE", "320x240"}, {"FRAMERATE", "30"}};
    auto state = onboard::onboard_camera_init(attrs.get(), "cam-1");
    ASSERT_TRUE(state);
    state->pool.reset();
    state->pool.emplace(2, onboard::PictureShape{640, 480, AV_PIX_FMT_YUV420P});
    onboard::PictureSource source(*state);
    for (int i = 0; i < 3; ++i) {
        onboard::CapturedPicture captured;
        EXPECT_EQ(onboard::PassResult::retry, source.next(captured));
    }
    EXPECT_EQ(3u, log.count(ZARN_LOG_LEVEL_ERROR,
                            "Dropping a picture of 115200 bytes: 640x480/yuv420p needs 460800 bytes"));
    EXPECT_EQ(1u, state->pool->created());
}

TEST_F(OnboardState, EmptyPoolIsAWarning) {
    onboard::PicturePool pool(2, {320, 240, AV_PIX_FMT_YUV420P});
    std::string warning;
    onboard::PictureRecord* first = pool.take({0, 30000}, warning);
    onboard::PictureRecord* second = pool.take({0, 30000}, warning);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(nullptr, pool.take({0, 30000}, warning));
    EXPECT_EQ("Could not get free frame from pool: Connection timed out", warning);
    onboard::give_back(*second);
    EXPECT_EQ(second, pool.take({0, 30000}, warning));
    onboard::give_back(*first);
    onboard::give_back(*second);
    EXPECT_EQ(2u, pool.created());
}

TEST_F(OnboardState, InitFailuresAreLogged) {
    LogCapture log;
    {
        Attrs attrs{{"CAMERA", "Test pattern"}, {"IMAGESIZE", "320*240"}, {"FRAMERATE", "30"}};
        EXPECT_FALSE(onboard::onboard_camera_init(attrs.get(), "cam-1"));
        EXPECT_EQ(1u, log.count(ZARN_LOG_LEVEL_ERROR, "Invalid IMAGESIZE: '320*240'. Expected WxH"));
    }
    {
        Attrs attrs{{"CAMERA", "Test pattern"}, {"IMAGESIZE", "800x600"}, {"FRAMERATE", "30"}};
        EXPECT_FALSE(onboard::onboard_camera_init(attrs.get(), "cam-1"));
        EXPECT_EQ(1u, log.count(ZARN_LOG_LEVEL_ERROR, "No usable pixel format found"));
    }
    if (!onboard::SystemV4l2Io().nodes().empty()) GTEST_SKIP() << "this machine has video devices";
    zarn_host_set(onboard::kTestPatternSetting, "no");
    Attrs attrs{{"CAMERA", "Test pattern"}, {"IMAGESIZE", "320x240"}, {"FRAMERATE", "30"}};
    EXPECT_FALSE(onboard::onboard_camera_init(attrs.get(), "cam-1"));
    EXPECT_EQ(1u,
              log.count(ZARN_LOG_LEVEL_ERROR, "Could not get devices: Could not enumerate video devices."));
}

}  // namespace
}  // namespace onboard_test
