// Which FFmpeg pixel format a V4L2 FourCC carries (FFmpeg keeps its own table private).
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace onboard {

// The FFmpeg pixel format of a raw V4L2 format, or AV_PIX_FMT_NONE when FFmpeg's v4l2 input cannot deliver it
// as raw pictures (compressed formats, unknown FourCCs, formats FFmpeg would mislabel).
AVPixelFormat pix_fmt_of_fourcc(uint32_t fourcc) noexcept;

}  // namespace onboard
