// V4L2 enumeration against scripted nodes, and the device list built on it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "device_list.hpp"
#include "fake_v4l2.hpp"
#include "test_pattern.hpp"
#include "v4l2_devices.hpp"

namespace onboard_test {
namespace {

using onboard::CaptureInput;
using onboard::onboard_device;
using onboard::onboard_format;

constexpr uint32_t kMetaCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;

FakeSize stepwise(v4l2_frmsize_stepwise range, std::vector<FakeInterval> intervals, bool continuous = false) {
    FakeSize size;
    size.type = continuous ? V4L2_FRMSIZE_TYPE_CONTINUOUS : V4L2_FRMSIZE_TYPE_STEPWISE;
    size.stepwise = range;
    size.intervals = std::move(intervals);
    return size;
}

FakeInterval fastest(uint32_t numerator, uint32_t denominator) {
    FakeInterval range;
    range.type = V4L2_FRMIVAL_TYPE_STEPWISE;
    range.min = {numerator, denominator};
    range.max = {1, 1};
    return range;
}

// A USB webcam: YUYV in three discrete sizes (one interval with a zero numerator), MJPEG (compressed), and
// its metadata node under the same card name.
std::vector<FakeNode> webcam() {
    FakeNode capture{
        "/dev/video0",
        "HD Webcam C270",
        V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS,
        V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING,
        {},
        false};
    capture.formats = {
        {V4L2_PIX_FMT_YUYV,
         0,
         {discrete(640, 480, {interval(1, 30), interval(1, 15)}),
          discrete(160, 120, {interval(0, 30), interval(1, 30)}), discrete(1280, 720, {interval(1, 10)})}},
        {V4L2_PIX_FMT_MJPEG, V4L2_FMT_FLAG_COMPRESSED, {discrete(1280, 720, {interval(1, 30)})}},
    };
    FakeNode meta{"/dev/video1", "HD Webcam C270", capture.capabilities, kMetaCaps, {}, false};
    return {capture, meta};
}

onboard_device webcam_listed() {
    return {"HD Webcam C270",
            "/dev/video0",
            CaptureInput::v4l2,
            {{640, 480, 30.0f, AV_PIX_FMT_YUYV422},
             {640, 480, 15.0f, AV_PIX_FMT_YUYV422},
             {160, 120, 30.0f, AV_PIX_FMT_YUYV422},
             {1280, 720, 10.0f, AV_PIX_FMT_YUYV422}}};
}

struct ListCase {
    const char* name;
    std::vector<FakeNode> nodes;
    std::vector<onboard_device> expected;
};

std::vector<ListCase> list_cases() {
    std::vector<ListCase> cases;
    cases.push_back({"webcam_discrete_sizes", webcam(), {webcam_listed()}});

    FakeNode step{"/dev/video2", "Stepwise cam", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, 0, {}, false};
    step.formats = {{V4L2_PIX_FMT_NV12, 0, {stepwise({320, 1920, 16, 240, 1080, 8}, {fastest(1, 60)})}}};
    std::vector<onboard_format> step_formats;
    for (auto [w, h] : std::vector<std::pair<int, int>>{{320, 240},
                                                        {352, 288},
                                                        {640, 360},
                                                        {640, 480},
                                                        {800, 600},
                                                        {1024, 768},
                                                        {1280, 720},
                                                        {1280, 960},
                                                        {1280, 1024},
                                                        {1920, 1080}})
        step_formats.push_back({w, h, 60.0f, AV_PIX_FMT_NV12});
    // An older driver without per-node capabilities: its `capabilities` are the node's.
    cases.push_back(
        {"stepwise_sizes", {step}, {{"Stepwise cam", "/dev/video2", CaptureInput::v4l2, step_formats}}});

    FakeNode cont{"/dev/video3",
                  "Continuous cam",
                  V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_DEVICE_CAPS,
                  V4L2_CAP_VIDEO_CAPTURE,
                  {},
                  false};
    FakeSize any = stepwise({100, 500, 0, 100, 400, 0}, {}, true);
    any.intervals_unsupported = true;
    cont.formats = {{V4L2_PIX_FMT_GREY, 0, {any}}};
    cases.push_back({"continuous_sizes_without_intervals",
                     {cont},
                     {{"Continuous cam",
                       "/dev/video3",
                       CaptureInput::v4l2,
                       {{160, 120, 0.0f, AV_PIX_FMT_GRAY8},
                        {176, 144, 0.0f, AV_PIX_FMT_GRAY8},
                        {320, 240, 0.0f, AV_PIX_FMT_GRAY8},
                        {352, 288, 0.0f, AV_PIX_FMT_GRAY8},
                        {500, 400, 0.0f, AV_PIX_FMT_GRAY8}}}}});

    FakeNode compressed{"/dev/video4",          "H264 cam", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_DEVICE_CAPS,
                        V4L2_CAP_VIDEO_CAPTURE, {},         false};
    compressed.formats = {
        {V4L2_PIX_FMT_MJPEG, V4L2_FMT_FLAG_COMPRESSED, {discrete(640, 480, {interval(1, 30)})}},
        {V4L2_PIX_FMT_H264, V4L2_FMT_FLAG_COMPRESSED, {discrete(640, 480, {interval(1, 30)})}},
        // Raw, but a FourCC FFmpeg's input cannot deliver as it is (chroma planes swapped).
        {V4L2_PIX_FMT_YVU420, 0, {discrete(640, 480, {interval(1, 30)})}},
    };
    cases.push_back({"compressed_only_device_is_not_listed", {compressed}, {}});

    // A busy node is passed over; the next one is listed.
    std::vector<FakeNode> busy = webcam();
    busy.insert(busy.begin(), FakeNode{"/dev/video9", "Busy cam", V4L2_CAP_VIDEO_CAPTURE, 0, {}, true});
    cases.push_back({"unopenable_node_is_passed_over", busy, {webcam_listed()}});
    return cases;
}

std::vector<FakeNode> one_format_devices(int count) {
    std::vector<FakeNode> nodes;
    for (int i = 0; i < count; ++i)
        nodes.push_back({"/dev/video" + std::to_string(i),
                         "Cam " + std::to_string(i),
                         V4L2_CAP_VIDEO_CAPTURE,
                         0,
                         {{V4L2_PIX_FMT_YUYV, 0, {discrete(640, 480, {interval(1, 30)})}}},
                         false});
    return nodes;
}

void expect_devices(const std::vector<onboard_device>& expected, const std::vector<onboard_device>& got) {
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(expected[i].name, got[i].name);
        EXPECT_EQ(expected[i].path, got[i].path);
        EXPECT_EQ(expected[i].input, got[i].input);
        EXPECT_EQ(expected[i].formats, got[i].formats);
    }
}

TEST(V4l2List, ListsCaptureNodesWithTheirRawFormats) {
    for (const ListCase& c : list_cases()) {
        SCOPED_TRACE(c.name);
        FakeV4l2 io(c.nodes);
        std::vector<onboard_device> got;
        EXPECT_EQ(c.nodes.size(), onboard::list_v4l2_devices(io, got, onboard::kMaxDevices));
        expect_devices(c.expected, got);
        // Every node opened is closed again.
        EXPECT_EQ(io.open_count(), io.close_count());
    }
}

TEST(V4l2List, KeepsAtMost127DevicesAnd64FormatsEach) {
    FakeV4l2 many(one_format_devices(130));
    onboard::DeviceList list = onboard::onboard_device_get_list(many, {true, true, true});
    ASSERT_EQ(127u, list.devices.size());
    EXPECT_EQ("Cam 126", list.devices.back().name);  // no room left for the test pattern either
    EXPECT_EQ(many.open_count(), many.close_count());

    FakeNode wide{"/dev/video0", "Many sizes", V4L2_CAP_VIDEO_CAPTURE, 0, {{V4L2_PIX_FMT_YUYV, 0, {}}},
                  false};
    for (uint32_t i = 0; i < 70; ++i)
        wide.formats[0].sizes.push_back(discrete(16 * (i + 1), 16 * (i + 1), {interval(1, 30)}));
    FakeV4l2 io({wide});
    std::vector<onboard_device> got;
    onboard::list_v4l2_devices(io, got, onboard::kMaxDevices);
    ASSERT_EQ(1u, got.size());
    ASSERT_EQ(64u, got[0].formats.size());
    EXPECT_EQ((onboard_format{16 * 64, 16 * 64, 30.0f, AV_PIX_FMT_YUYV422}), got[0].formats.back());
}

TEST(V4l2List, TellsNoCameraFromNoUsableCamera) {
    struct Case {
        const char* name;
        std::vector<FakeNode> nodes;
        onboard::ListOptions options;
        size_t devices;
        std::string error;
    };
    FakeNode meta{"/dev/video1", "HD Webcam C270", V4L2_CAP_META_CAPTURE, 0, {}, false};
    const Case cases[] = {
        {"no_node", {}, {false, true, true}, 0, "Could not enumerate video devices."},
        {"no_node_with_test_pattern", {}, {true, true, true}, 1, ""},
        {"test_pattern_without_lavfi", {}, {true, true, false}, 0, "Could not enumerate video devices."},
        {"only_a_metadata_node", {meta}, {false, true, true}, 0, ""},
        {"webcam_and_test_pattern", webcam(), {true, true, true}, 2, ""},
        {"no_v4l2_input", webcam(), {false, false, true}, 0, "Could not enumerate video devices."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeV4l2 io(c.nodes);
        onboard::DeviceList list = onboard::onboard_device_get_list(io, c.options);
        EXPECT_EQ(c.devices, list.devices.size());
        EXPECT_EQ(c.error, list.error);
    }
}

TEST(V4l2List, TestPatternComesAfterTheCameras) {
    FakeV4l2 io(webcam());
    onboard::DeviceList list = onboard::onboard_device_get_list(io, {true, true, true});
    ASSERT_EQ(2u, list.devices.size());
    const onboard_device& pattern = list.devices[1];
    EXPECT_EQ("Test pattern", pattern.name);
    EXPECT_EQ(CaptureInput::test_pattern, pattern.input);
    const std::vector<onboard_format> formats{
        {320, 240, 30.0f, AV_PIX_FMT_YUV420P},  {640, 480, 30.0f, AV_PIX_FMT_YUV420P},
        {1280, 720, 30.0f, AV_PIX_FMT_YUV420P}, {320, 240, 30.0f, AV_PIX_FMT_YUYV422},
        {640, 480, 30.0f, AV_PIX_FMT_YUYV422},  {1280, 720, 30.0f, AV_PIX_FMT_YUYV422}};
    EXPECT_EQ(formats, pattern.formats);
}

TEST(V4l2List, SystemNodesAreVideoEntriesInNumberOrder) {
    const auto dir = std::filesystem::temp_directory_path() / ("onboard-dev-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const char* name : {"video10", "video2", "video0", "videoX", "media0", "video"})
        std::ofstream(dir / name).put('x');
    onboard::SystemV4l2Io io(dir.native());
    const std::vector<std::string> expected{(dir / "video0").native(), (dir / "video2").native(),
                                            (dir / "video10").native()};
    EXPECT_EQ(expected, io.nodes());
    std::filesystem::remove_all(dir);
}

// The kernel's own nodes, when this machine has a camera.
TEST(V4l2List, RealDevicesWhenPresent) {
    onboard::SystemV4l2Io io;
    if (io.nodes().empty()) GTEST_SKIP() << "no video device on this machine";
    std::vector<onboard_device> got;
    onboard::list_v4l2_devices(io, got, onboard::kMaxDevices);
    for (const onboard_device& device : got) {
        EXPECT_FALSE(device.name.empty());
        EXPECT_FALSE(device.formats.empty());
        EXPECT_LE(device.formats.size(), onboard::kMaxFormats);
    }
}

}  // namespace
}  // namespace onboard_test
