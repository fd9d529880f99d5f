// A camera without hardware: FFmpeg's lavfi test source, paced to real time, so that tests and
// demonstrations capture moving pictures on a machine with no camera.
#pragma once

#include <string>

#include "capture_device.hpp"

namespace onboard {

inline constexpr const char* kTestPatternName = "Test pattern";

// The test-pattern device with its fixed formats.
onboard_device test_pattern_device();

// The lavfi graph delivering pictures of the given size, pixel format name and frame rate text ("30.000").
// lavfi ignores the size and rate options other inputs take: everything is in the graph, and `realtime`
// paces it (without it lavfi delivers as fast as it can).
std::string test_pattern_graph(int width, int height, const std::string& pix_fmt,
                               const std::string& framerate);

}  // namespace onboard
