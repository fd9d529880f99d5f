// The device list the camera chooses from and discovery reports: V4L2 cameras, then the test pattern when
// it is enabled.
#pragma once

#include "capture_device.hpp"
#include "v4l2_io.hpp"

namespace onboard {

// Host variable that adds the test-pattern device to the list when it holds a true text ("yes", "1", ...).
inline constexpr const char* kTestPatternSetting = "onboard_test_pattern";

struct ListOptions {
    bool test_pattern = false;  // list the test-pattern device
    bool v4l2_input = true;     // FFmpeg's v4l2 input exists (its cameras can be captured)
    bool lavfi_input = true;    // FFmpeg's lavfi input exists (the test pattern can be captured)
};

// True when FFmpeg offers the named input (libavdevice registered).
bool input_available(const char* name) noexcept;

// The options the running process has: both inputs as FFmpeg offers them, the test pattern as the host
// variable says.
ListOptions current_list_options();

// Lists at most kMaxDevices devices. With neither a video node nor the test pattern, the error text
// "Could not enumerate video devices."; nodes that all turn out unusable give an empty list without error.
DeviceList onboard_device_get_list(V4l2Io& io, const ListOptions& options);
// The same over the kernel's nodes with the process's options.
DeviceList onboard_device_get_list();

}  // namespace onboard
