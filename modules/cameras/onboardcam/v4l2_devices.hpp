// Lists V4L2 capture devices and their raw picture formats.
#pragma once

#include <cstddef>
#include <vector>

#include "capture_device.hpp"
#include "v4l2_io.hpp"

namespace onboard {

// Appends to `out` every node of `io` that captures video and offers at least one raw format, until `out`
// holds `limit` devices. Returns the number of video nodes seen (listed or not), so that the caller can tell
// "no camera at all" from "no usable camera". A node that cannot be asked is passed over with a line on
// standard error.
std::size_t list_v4l2_devices(V4l2Io& io, std::vector<onboard_device>& out, std::size_t limit);

// The frame sizes listed for a stepwise or continuous range: the common sizes that lie on the range's steps,
// then the largest size.
std::vector<std::pair<int, int>> sizes_in_range(unsigned min_width, unsigned max_width, unsigned step_width,
                                                unsigned min_height, unsigned max_height,
                                                unsigned step_height);

}  // namespace onboard
