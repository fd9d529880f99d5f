#include "picture.hpp"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "text_format.hpp"

namespace onboard {

int packed_picture_size(AVPixelFormat pix_fmt, int width, int height) noexcept {
    return av_image_get_buffer_size(pix_fmt, width, height, 1);
}

std::optional<std::string> describe_picture(AVFrame& picture, const uint8_t* data, int size,
                                            AVPixelFormat pix_fmt, int width, int height) {
    const int needed = packed_picture_size(pix_fmt, width, height);
    const char* name = av_get_pix_fmt_name(pix_fmt);
    if (needed < 0)
        return text_printf("Cannot describe a %dx%d picture of format %s", width, height,
                           name ? name : "(none)");
    if (!data || size < needed)
        return text_printf("Dropping a picture of %d bytes: %dx%d/%s needs %d bytes", data ? size : 0, width,
                           height, name, needed);
    av_image_fill_arrays(picture.data, picture.linesize, data, pix_fmt, width, height, 1);
    picture.width = width;
    picture.height = height;
    picture.format = pix_fmt;
    return std::nullopt;
}

}  // namespace onboard
