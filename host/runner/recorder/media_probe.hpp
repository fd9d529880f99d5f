// What the recorder reads out of coded data: JPEG picture size and the AAC frames of an ADTS stream. Pure
// functions over untrusted bytes; they never read outside the span they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zarn::recorder {

struct PictureSize {
    int width = 0;
    int height = 0;
    bool operator==(const PictureSize&) const = default;
};

// Size from the first start-of-frame segment of a JPEG picture; nullopt when there is none.
std::optional<PictureSize> jpeg_size(std::span<const uint8_t> jpeg);

struct AacFrame {
    size_t offset = 0;  // of the ADTS header within the payload
    size_t size = 0;    // the whole ADTS frame
    size_t header = 0;  // 7, or 9 with CRC
};

// The ADTS frames back to back at the start of payload. Stops at the first byte that is not a whole ADTS
// frame (what follows is not AAC the recorder can place).
std::vector<AacFrame> adts_frames(std::span<const uint8_t> payload);

struct AacConfig {
    int sample_rate = 0;
    int channels = 0;
};

// Rate and channel count of an AudioSpecificConfig; nullopt for one too short or with an unknown rate.
std::optional<AacConfig> parse_audio_specific_config(std::span<const uint8_t> config);

}  // namespace zarn::recorder
