// Opening a device through FFmpeg's capture inputs.
#pragma once

#include <string>

#include "capture_device.hpp"
#include "capture_plan.hpp"
#include "zarn/cxx/ffmpeg.hpp"

namespace onboard {

struct OpenedInput {
    zarn::cxx::AvInput input;  // null on failure
    std::string error;         // FFmpeg's reason on failure
};

// Opens `url` through the device's FFmpeg input with `options`. `live` switches FFmpeg's buffering,
// parsing and fill-in off, as a capture that reads every picture straight through wants.
OpenedInput open_capture(CaptureInput input, const std::string& url, const CaptureOptions& options,
                         bool live);

// The URL of a device for a format: the node's path, or the test pattern's graph.
std::string capture_url(const onboard_device& device, const onboard_format& format,
                        const std::string& framerate);

// Index of the first video stream, 0 when there is none.
int first_video_stream(const AVFormatContext& input) noexcept;

}  // namespace onboard

namespace onboard {

enum class ReadResult {
    picture,       // a packet of the video stream is in `packet`
    other_stream,  // a packet of another stream was read and dropped
    failed         // the input failed or ended
};
// Reads the next packet into `packet` (which must be blank).
ReadResult read_picture(AVFormatContext& input, int video_index, AVPacket& packet) noexcept;

}  // namespace onboard
