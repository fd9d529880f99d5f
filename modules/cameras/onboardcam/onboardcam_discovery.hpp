// Discovery of the onboard cameras: one host discovery item per listed device, with an "h264" stream
// format per picture format and a snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "capture_device.hpp"
#include "zarn/cxx/ffmpeg.hpp"
#include "zarn/cxx/handles.hpp"
#include "zarn/discovery.h"

namespace onboard {

// An encoded picture in host memory (the discovery item takes it over).
struct Snapshot {
    zarn::cxx::HostBlock data;
    size_t size = 0;
};
// Takes a snapshot of a device; an empty one leaves the item without a picture.
using SnapshotFn = std::function<Snapshot(const onboard_device&)>;

// The format a snapshot is taken in: the first whose width lies in 301..599, else the first.
const onboard_format& snapshot_format(const onboard_device& device);

// One raw picture of a device in its snapshot format: the packet as read and the picture described over it.
struct SnapshotPicture {
    zarn::cxx::AvPacket packet;
    zarn::cxx::AvFrame picture;  // planes point into packet
    onboard_format format;
};
// Reads the first video picture of a device (at most 5 packets), or null after an ERROR line.
std::optional<SnapshotPicture> grab_snapshot_picture(const onboard_device& device);

// The discovery result for a device list (an ERROR or WARNING line when there is nothing to report).
zarn::cxx::Ao2Ref<zarn_discovery_result> discovery_result(const DeviceList& list, const SnapshotFn& snapshot);
// The same for the devices of this machine.
zarn::cxx::Ao2Ref<zarn_discovery_result> discover(const SnapshotFn& snapshot);

}  // namespace onboard
