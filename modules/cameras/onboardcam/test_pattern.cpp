#include "test_pattern.hpp"

#include <array>

namespace onboard {

onboard_device test_pattern_device() {
    constexpr std::array<std::pair<int, int>, 3> kSizes{{{320, 240}, {640, 480}, {1280, 720}}};
    constexpr std::array<AVPixelFormat, 2> kPixFmts{AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUYV422};
    onboard_device device{kTestPatternName, "", CaptureInput::test_pattern, {}};
    for (AVPixelFormat pix_fmt : kPixFmts)
        for (const auto& [width, height] : kSizes) device.formats.push_back({width, height, 30.0f, pix_fmt});
    return device;
}

std::string test_pattern_graph(int width, int height, const std::string& pix_fmt,
                               const std::string& framerate) {
    return "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" + framerate +
           ",format=" + pix_fmt + ",realtime";
}

}  // namespace onboard
