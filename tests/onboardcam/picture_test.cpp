// Pictures described over packed packet bytes.
#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "picture.hpp"
#include "zarn/cxx/ffmpeg.hpp"

namespace onboard_test {
namespace {

struct PictureCase {
    AVPixelFormat pix_fmt;
    int width;
    int height;
    int packed;  // bytes of the packed picture
};

TEST(Picture, PlanesLieWithinThePackedBytes) {
    const PictureCase cases[] = {
        {AV_PIX_FMT_YUV420P, 176, 144, 38016},    {AV_PIX_FMT_YUV420P, 320, 240, 115200},
        {AV_PIX_FMT_YUYV422, 320, 240, 153600},   {AV_PIX_FMT_NV12, 640, 480, 460800},
        {AV_PIX_FMT_YUV420P, 1280, 720, 1382400},
    };
    for (const PictureCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(c.packed, onboard::packed_picture_size(c.pix_fmt, c.width, c.height));
        std::vector<uint8_t> bytes(static_cast<size_t>(c.packed));
        zarn::cxx::AvFrame picture(av_frame_alloc());
        ASSERT_FALSE(
            onboard::describe_picture(*picture, bytes.data(), c.packed, c.pix_fmt, c.width, c.height));
        EXPECT_EQ(c.width, picture->width);
        EXPECT_EQ(c.height, picture->height);
        EXPECT_EQ(c.pix_fmt, picture->format);
        // The last plane ends exactly at the end of the packet.
        int last = 0;
        while (last + 1 < AV_NUM_DATA_POINTERS && picture->data[last + 1]) ++last;
        const int last_rows = last == 0 ? c.height
                              : (c.pix_fmt == AV_PIX_FMT_YUV420P || c.pix_fmt == AV_PIX_FMT_NV12)
                                  ? c.height / 2
                                  : c.height;
        EXPECT_EQ(bytes.data() + c.packed, picture->data[last] + picture->linesize[last] * last_rows);
    }
    // Alignment 32 would describe 41,472 bytes over a packet of 38,016.
    EXPECT_EQ(41472, av_image_get_buffer_size(AV_PIX_FMT_YUV420P, 176, 144, 32));
}

TEST(Picture, ShortPacketIsRefused) {
    std::vector<uint8_t> bytes(38015);
    zarn::cxx::AvFrame picture(av_frame_alloc());
    const auto error = onboard::describe_picture(*picture, bytes.data(), 38015, AV_PIX_FMT_YUV420P, 176, 144);
    ASSERT_TRUE(error);
    EXPECT_EQ("Dropping a picture of 38015 bytes: 176x144/yuv420p needs 38016 bytes", *error);
    EXPECT_EQ(nullptr, picture->data[0]);
    EXPECT_TRUE(onboard::describe_picture(*picture, nullptr, 0, AV_PIX_FMT_YUV420P, 176, 144));
    EXPECT_TRUE(onboard::describe_picture(*picture, bytes.data(), 38015, AV_PIX_FMT_NONE, 176, 144));
}

}  // namespace
}  // namespace onboard_test
