// Discovery items built from a device list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "onboardcam_discovery.hpp"
#include "test_pattern.hpp"
#include "zarn/memory.h"

namespace onboard_test {
namespace {

using zarn::test::LogCapture;

using onboard::CaptureInput;
using onboard::DeviceList;
using onboard::onboard_device;

DeviceList two_cameras() {
    DeviceList list;
    list.devices = {
        {"Desk cam",
         "/dev/video0",
         CaptureInput::v4l2,
         {{1280, 720, 30.0f, AV_PIX_FMT_YUYV422},
          {640, 480, 30.0f, AV_PIX_FMT_YUYV422},
          {320, 240, 15.0f, AV_PIX_FMT_YUYV422}}},
        {"Big cam",
         "/dev/video2",
         CaptureInput::v4l2,
         {{1920, 1080, 30.000030517578125f, AV_PIX_FMT_NV12}, {1280, 720, 60.0f, AV_PIX_FMT_NV12}}},
    };
    return list;
}

// A snapshot naming the device and the format it would be taken in.
onboard::Snapshot fake_snapshot(const onboard_device& device) {
    const onboard::onboard_format& format = onboard::snapshot_format(device);
    const std::string text =
        device.name + " " + std::to_string(format.width) + "x" + std::to_string(format.height);
    onboard::Snapshot snapshot;
    snapshot.data.reset(static_cast<uint8_t*>(zarn_malloc(text.size())));
    std::memcpy(snapshot.data.get(), text.data(), text.size());
    snapshot.size = text.size();
    return snapshot;
}

std::vector<zarn_discovery_item*> items_of(const zarn_discovery_result& result) {
    std::vector<zarn_discovery_item*> items;
    for (zarn_discovery_item* item = result.head; item; item = item->next) items.push_back(item);
    return items;
}

TEST(Discovery, OneItemPerDeviceWithItsFormatsAndSnapshot) {
    LogCapture log;
    auto result = onboard::discovery_result(two_cameras(), fake_snapshot);
    ASSERT_TRUE(result);
    const std::vector<zarn_discovery_item*> items = items_of(*result.get());
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ(items[1], result->tail);

    const DeviceList list = two_cameras();
    const char* snapshots[] = {"Desk cam 320x240", "Big cam 1920x1080"};
    for (size_t i = 0; i < items.size(); ++i) {
        const zarn_discovery_item& item = *items[i];
        const onboard_device& device = list.devices[i];
        SCOPED_TRACE(device.name);
        EXPECT_STREQ("ONBOARD", item.type);
        EXPECT_EQ(device.name, item.name);
        ASSERT_EQ(device.formats.size(), item.video_formats.current);
        EXPECT_EQ(0u, item.audio_formats.current);
        for (size_t f = 0; f < device.formats.size(); ++f) {
            const zarn_stream_format& entry = *item.video_formats.elems[f];
            EXPECT_STREQ("h264", entry.codec);
            EXPECT_EQ(device.formats[f].width, entry.width);
            EXPECT_EQ(device.formats[f].height, entry.height);
            EXPECT_EQ(device.formats[f].framerate, entry.framerate);
            EXPECT_EQ(0, entry.sample_rate);
            EXPECT_EQ(0, entry.channels);
        }
        ASSERT_NE(nullptr, item.snapshot);
        EXPECT_EQ(snapshots[i], std::string(reinterpret_cast<const char*>(item.snapshot), item.snapshot_len));
    }
    EXPECT_EQ(0u, log.size());
}

TEST(Discovery, SnapshotFormatRule) {
    const onboard_device pattern = onboard::test_pattern_device();
    EXPECT_EQ((onboard::onboard_format{320, 240, 30.0f, AV_PIX_FMT_YUV420P}),
              onboard::snapshot_format(pattern));
    const onboard_device bounds{"b",
                                "",
                                CaptureInput::v4l2,
                                {{300, 200, 30.0f, AV_PIX_FMT_NV12},
                                 {600, 400, 30.0f, AV_PIX_FMT_NV12},
                                 {599, 400, 30.0f, AV_PIX_FMT_NV12},
                                 {301, 200, 30.0f, AV_PIX_FMT_NV12}}};
    EXPECT_EQ(599, onboard::snapshot_format(bounds).width);
}

TEST(Discovery, NothingToReport) {
    {
        LogCapture log;
        DeviceList failed;
        failed.error = "Could not enumerate video devices.";
        auto result = onboard::discovery_result(failed, fake_snapshot);
        ASSERT_TRUE(result);
        EXPECT_EQ(nullptr, result->head);
        EXPECT_EQ(1u,
                  log.count(ZARN_LOG_LEVEL_ERROR, "Discovering failed: Could not enumerate video devices."));
        EXPECT_EQ(1u, log.size());
    }
    {
        LogCapture log;
        auto result = onboard::discovery_result(DeviceList{}, fake_snapshot);
        ASSERT_TRUE(result);
        EXPECT_EQ(nullptr, result->head);
        EXPECT_EQ(1u, log.count(ZARN_LOG_LEVEL_WARNING, "No devices were discovered"));
        EXPECT_EQ(1u, log.size());
    }
}

TEST(Discovery, ItemWithoutSnapshotIsKept) {
    auto result =
        onboard::discovery_result(two_cameras(), [](const onboard_device&) { return onboard::Snapshot{}; });
    ASSERT_TRUE(result);
    const std::vector<zarn_discovery_item*> items = items_of(*result.get());
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ(nullptr, items[0]->snapshot);
    EXPECT_EQ(0u, items[0]->snapshot_len);
}

}  // namespace
}  // namespace onboard_test
