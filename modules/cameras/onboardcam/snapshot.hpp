// The picture a discovery item shows of a device: one raw picture in the snapshot format, as a JPEG.
#pragma once

#include "onboardcam_discovery.hpp"

namespace onboard {

// A JPEG of the device's first picture, or an empty snapshot after an ERROR line.
Snapshot onboard_device_get_snapshot(const onboard_device& device);

}  // namespace onboard
