// Attribute checks, the choice of device and format, the capture options and the encoder settings.
#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "capture_plan.hpp"
#include "test_pattern.hpp"

namespace onboard_test {
namespace {

using onboard::CameraAttributes;
using onboard::CaptureInput;
using onboard::CaptureOptions;
using onboard::DeviceList;

DeviceList machine() {
    DeviceList list;
    list.devices = {
        {"Cam A",
         "/dev/video0",
         CaptureInput::v4l2,
         {{320, 240, 30.0f, AV_PIX_FMT_YUYV422},
          {640, 480, 30.0f, AV_PIX_FMT_YUYV422},
          {640, 480, 15.0f, AV_PIX_FMT_NV12}}},
        // Two cameras of one model: the first lacks 640x480, the second has it.
        {"Twin", "/dev/video2", CaptureInput::v4l2, {{1280, 720, 30.0f, AV_PIX_FMT_YUYV422}}},
        {"Twin", "/dev/video4", CaptureInput::v4l2, {{640, 480, 25.0f, AV_PIX_FMT_NV12}}},
        // A format of the size without a named pixel format passes the whole device over, not the format.
        {"Odd",
         "/dev/video6",
         CaptureInput::v4l2,
         {{640, 480, 30.0f, AV_PIX_FMT_NONE}, {640, 480, 30.0f, AV_PIX_FMT_YUYV422}}},
        {"Odd", "/dev/video7", CaptureInput::v4l2, {{640, 480, 30.0f, AV_PIX_FMT_GRAY8}}},
        onboard::test_pattern_device(),
    };
    return list;
}

struct PlanCase {
    const char* name;
    CameraAttributes attrs;
    std::string error;  // empty: a plan
    std::string url = {};
    int framerate = 0;
    CaptureOptions options = {};
};

TEST(CapturePlan, ChecksAttributesAndChoosesTheFormat) {
    const PlanCase cases[] = {
        {"no_camera", {nullptr, "640x480", "30"}, "CAMERA does not exist in the config"},
        {"no_image_size", {"Cam A", nullptr, "30"}, "IMAGESIZE does not exist in the config"},
        {"image_size_with_a_star", {"Cam A", "640*480", "30"}, "Invalid IMAGESIZE: '640*480'. Expected WxH"},
        {"image_size_one_number", {"Cam A", "640", "30"}, "Invalid IMAGESIZE: '640'. Expected WxH"},
        {"no_framerate", {"Cam A", "640x480", nullptr}, "FRAMERATE does not exist in the config"},
        {"framerate_0", {"Cam A", "640x480", "0"}, "Invalid FRAMERATE: '0'"},
        {"framerate_101", {"Cam A", "640x480", "101"}, "Invalid FRAMERATE: '101'"},
        {"framerate_text", {"Cam A", "640x480", "fast"}, "Invalid FRAMERATE: 'fast'"},
        {"unknown_camera", {"Nobody", "640x480", "30"}, "No usable pixel format found"},
        {"size_not_offered", {"Cam A", "800x600", "30"}, "No usable pixel format found"},
        {"640x480_at_30",
         {"Cam A", "640x480", "30"},
         "",
         "/dev/video0",
         30,
         {{"video_size", "640x480"},
          {"pixel_format", "yuyv422"},
          {"framerate", "30.000"},
          {"rtbufsize", "18432000"}}},
        {"framerate_30.5",
         {"Cam A", "640x480", "30.5"},
         "",
         "/dev/video0",
         30,
         {{"video_size", "640x480"},
          {"pixel_format", "yuyv422"},
          {"framerate", "30.500"},
          {"rtbufsize", "18739200"}}},
        {"framerate_1",
         {"Cam A", "320x240", "1"},
         "",
         "/dev/video0",
         1,
         {{"video_size", "320x240"},
          {"pixel_format", "yuyv422"},
          {"framerate", "1.000"},
          {"rtbufsize", "153600"}}},
        {"framerate_100",
         {"Cam A", "320x240", "100"},
         "",
         "/dev/video0",
         100,
         {{"video_size", "320x240"},
          {"pixel_format", "yuyv422"},
          {"framerate", "100.000"},
          {"rtbufsize", "15360000"}}},
        // atoi reads 1, atof 100000: the buffer size is clamped.
        {"rtbufsize_clamped",
         {"Cam A", "640x480", "1e5"},
         "",
         "/dev/video0",
         1,
         {{"video_size", "640x480"},
          {"pixel_format", "yuyv422"},
          {"framerate", "100000.000"},
          {"rtbufsize", std::to_string(INT_MAX)}}},
        {"camera_listed_twice",
         {"Twin", "640x480", "25"},
         "",
         "/dev/video4",
         25,
         {{"video_size", "640x480"},
          {"pixel_format", "nv12"},
          {"framerate", "25.000"},
          {"rtbufsize", "15360000"}}},
        {"unnamed_pixel_format_skips_the_device",
         {"Odd", "640x480", "30"},
         "",
         "/dev/video7",
         30,
         {{"video_size", "640x480"},
          {"pixel_format", "gray"},
          {"framerate", "30.000"},
          {"rtbufsize", "18432000"}}},
        {"test_pattern",
         {"Test pattern", "320x240", "30"},
         "",
         "testsrc2=size=320x240:rate=30.000,format=yuv420p,realtime",
         30,
         {{"video_size", "320x240"},
          {"pixel_format", "yuv420p"},
          {"framerate", "30.000"},
          {"rtbufsize", "4608000"}}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        int listed = 0;
        onboard::PlanResult result = onboard::plan_capture(c.attrs, {false, true, true}, [&] {
            ++listed;
            return machine();
        });
        if (!c.error.empty()) {
            EXPECT_FALSE(result.plan);
            EXPECT_EQ(c.error, result.error);
            // Attributes are checked before the devices are asked.
            const bool attribute_error = c.error.find("No usable") == std::string::npos;
            EXPECT_EQ(attribute_error ? 0 : 1, listed);
            continue;
        }
        ASSERT_TRUE(result.plan) << result.error;
        EXPECT_EQ(c.url, result.plan->url);
        EXPECT_EQ(c.framerate, result.plan->framerate);
        EXPECT_EQ(c.options, result.plan->options);
    }
}

TEST(CapturePlan, PlatformAndDeviceListFailures) {
    const CameraAttributes good{"Cam A", "640x480", "30"};
    onboard::PlanResult unsupported =
        onboard::plan_capture(good, {false, false, false}, [] { return machine(); });
    EXPECT_EQ("ONBOARD device is not supported for this platform", unsupported.error);

    DeviceList failed;
    failed.error = "Could not enumerate video devices.";
    EXPECT_EQ("Could not get devices: Could not enumerate video devices.",
              onboard::plan_capture(good, {false, true, true}, [&] { return failed; }).error);
    EXPECT_EQ("No devices were found",
              onboard::plan_capture(good, {false, true, true}, [] { return DeviceList{}; }).error);
}

TEST(CapturePlan, FramerateKeepsItsFractionOnlyForTheInput) {
    onboard::PlanResult result =
        onboard::plan_capture({"Cam A", "640x480", "30.5"}, {false, true, true}, [] { return machine(); });
    ASSERT_TRUE(result.plan);
    EXPECT_EQ(30, result.plan->framerate);
    EXPECT_DOUBLE_EQ(30.5, result.plan->framerate_value);
    EXPECT_EQ(30, onboard::encoder_settings(480, result.plan->framerate).fps);
    EXPECT_EQ("Started stream from '/dev/video0': 640x480/30.000/yuyv422, time base:1/1000000",
              onboard::started_notice(result.plan->url, 640, 480, result.plan->framerate,
                                      result.plan->pix_fmt, {1, 1000000}));
}

TEST(CapturePlan, EncoderBitrateFollowsThePictureHeight) {
    const std::pair<int, int> cases[] = {{144, 1000000},  {480, 1000000},  {700, 1000000},
                                         {701, 1500000},  {720, 1500000},  {1000, 1500000},
                                         {1001, 3000000}, {1080, 3000000}, {2160, 3000000}};
    for (const auto& [height, bitrate] : cases) {
        SCOPED_TRACE(height);
        const onboard::EncoderSettings settings = onboard::encoder_settings(height, 25);
        EXPECT_EQ(bitrate, settings.bitrate);
        EXPECT_EQ(25, settings.fps);
    }
}

TEST(CapturePlan, RealTimeBufferSize) {
    EXPECT_EQ(18432000, onboard::rtbufsize_for(30, 640, 480));
    EXPECT_EQ(18739200, onboard::rtbufsize_for(30.5, 640, 480));
    EXPECT_EQ(INT_MAX, onboard::rtbufsize_for(100, 65536, 65536));  // width x height past 32 bits
    EXPECT_EQ(INT_MAX, onboard::rtbufsize_for(1e300, 640, 480));
}

}  // namespace
}  // namespace onboard_test
