#include "device_list.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include "test_pattern.hpp"
#include "v4l2_devices.hpp"
#include "zarn/utils.h"

namespace onboard {

const char* input_format_name(CaptureInput input) noexcept {
    return input == CaptureInput::test_pattern ? "lavfi" : "video4linux2";
}

bool input_available(const char* name) noexcept {
    return av_find_input_format(name) != nullptr;
}

ListOptions current_list_options() {
    ListOptions options;
    options.test_pattern = zarn_true(zarn_host_get(kTestPatternSetting)) != 0;
    options.v4l2_input = input_available(input_format_name(CaptureInput::v4l2));
    options.lavfi_input = input_available(input_format_name(CaptureInput::test_pattern));
    return options;
}

DeviceList onboard_device_get_list(V4l2Io& io, const ListOptions& options) {
    DeviceList list;
    std::size_t nodes = 0;
    if (options.v4l2_input) nodes = list_v4l2_devices(io, list.devices, kMaxDevices);
    const bool pattern = options.test_pattern && options.lavfi_input;
    if (pattern && list.devices.size() < kMaxDevices) list.devices.push_back(test_pattern_device());
    if (nodes == 0 && !pattern) list.error = "Could not enumerate video devices.";
    return list;
}

DeviceList onboard_device_get_list() {
    SystemV4l2Io io;
    return onboard_device_get_list(io, current_list_options());
}

}  // namespace onboard
