// Raw pictures as the capture input delivers them: one packet holds the planes back to back, without padding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

extern "C" {
#include <libavutil/frame.h>
}

namespace onboard {

// Bytes of a packed picture (alignment 1).
int packed_picture_size(AVPixelFormat pix_fmt, int width, int height) noexcept;

// Points the planes of `picture` into the packed bytes of `data` and fills in its width, height and format.
// When the bytes are fewer than the picture needs, `picture` is left alone and the ERROR text is returned:
// the planes would reach past the data.
std::optional<std::string> describe_picture(AVFrame& picture, const uint8_t* data, int size,
                                            AVPixelFormat pix_fmt, int width, int height);

}  // namespace onboard
