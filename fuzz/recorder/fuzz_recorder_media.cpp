// The recorder's parsers over arbitrary bytes: no read outside the input, and what they find lies inside it.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    if (const auto picture = zarn::recorder::jpeg_size(input))
        if (picture->width <= 0 || picture->height <= 0) std::abort();
    for (const auto& frame : zarn::recorder::adts_frames(input))
        if (frame.offset + frame.size > size || frame.header >= frame.size) std::abort();
    zarn::recorder::parse_audio_specific_config(input);
    return 0;
}
