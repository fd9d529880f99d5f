#include "v4l2_pixfmt.hpp"

#include <linux/videodev2.h>

#include <array>
#include <utility>

namespace onboard {

namespace {

// The raw formats FFmpeg's v4l2 input asks drivers for. The chroma-swapped planar FourCCs (YVU420, YVU410)
// are left out on purpose: FFmpeg would label them with the unswapped format and the colours would be wrong.
constexpr std::array<std::pair<uint32_t, AVPixelFormat>, 26> kTable{{
    {V4L2_PIX_FMT_YUV420, AV_PIX_FMT_YUV420P},     {V4L2_PIX_FMT_YUV422P, AV_PIX_FMT_YUV422P},
    {V4L2_PIX_FMT_YUYV, AV_PIX_FMT_YUYV422},       {V4L2_PIX_FMT_UYVY, AV_PIX_FMT_UYVY422},
    {V4L2_PIX_FMT_YUV411P, AV_PIX_FMT_YUV411P},    {V4L2_PIX_FMT_YUV410, AV_PIX_FMT_YUV410P},
    {V4L2_PIX_FMT_RGB555, AV_PIX_FMT_RGB555LE},    {V4L2_PIX_FMT_RGB555X, AV_PIX_FMT_RGB555BE},
    {V4L2_PIX_FMT_RGB565, AV_PIX_FMT_RGB565LE},    {V4L2_PIX_FMT_RGB565X, AV_PIX_FMT_RGB565BE},
    {V4L2_PIX_FMT_BGR24, AV_PIX_FMT_BGR24},        {V4L2_PIX_FMT_RGB24, AV_PIX_FMT_RGB24},
    {V4L2_PIX_FMT_XBGR32, AV_PIX_FMT_BGR0},        {V4L2_PIX_FMT_XRGB32, AV_PIX_FMT_0RGB},
    {V4L2_PIX_FMT_ABGR32, AV_PIX_FMT_BGRA},        {V4L2_PIX_FMT_ARGB32, AV_PIX_FMT_ARGB},
    {V4L2_PIX_FMT_BGR32, AV_PIX_FMT_BGR0},         {V4L2_PIX_FMT_RGB32, AV_PIX_FMT_0RGB},
    {V4L2_PIX_FMT_GREY, AV_PIX_FMT_GRAY8},         {V4L2_PIX_FMT_Y16, AV_PIX_FMT_GRAY16LE},
    {V4L2_PIX_FMT_Z16, AV_PIX_FMT_GRAY16LE},       {V4L2_PIX_FMT_NV12, AV_PIX_FMT_NV12},
    {V4L2_PIX_FMT_SBGGR8, AV_PIX_FMT_BAYER_BGGR8}, {V4L2_PIX_FMT_SGBRG8, AV_PIX_FMT_BAYER_GBRG8},
    {V4L2_PIX_FMT_SGRBG8, AV_PIX_FMT_BAYER_GRBG8}, {V4L2_PIX_FMT_SRGGB8, AV_PIX_FMT_BAYER_RGGB8},
}};

}  // namespace

AVPixelFormat pix_fmt_of_fourcc(uint32_t fourcc) noexcept {
    for (const auto& [code, format] : kTable)
        if (code == fourcc) return format;
    return AV_PIX_FMT_NONE;
}

}  // namespace onboard
