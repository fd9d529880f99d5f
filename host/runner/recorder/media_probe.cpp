#include "media_probe.hpp"

namespace zarn::recorder {

namespace {

int be16(std::span<const uint8_t> d, size_t at) {
    return (d[at] << 8) | d[at + 1];
}

bool is_start_of_frame(uint8_t marker) {
    // SOF0..SOF15 without DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

constexpr int kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                             22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

std::optional<PictureSize> jpeg_size(std::span<const uint8_t> jpeg) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
    size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        if (jpeg[at] != 0xFF) return std::nullopt;
        const uint8_t marker = jpeg[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a length
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end, or scan data before any frame
        const size_t length = static_cast<size_t>(be16(jpeg, at + 2));
        if (length < 2) return std::nullopt;
        if (is_start_of_frame(marker)) {
            if (at + 9 > jpeg.size() || length < 7) return std::nullopt;
            PictureSize size{be16(jpeg, at + 7), be16(jpeg, at + 5)};
            if (size.width <= 0 || size.height <= 0) return std::nullopt;
            return size;
        }
        at += 2 + length;
    }
    return std::nullopt;
}

std::vector<AacFrame> adts_frames(std::span<const uint8_t> payload) {
    std::vector<AacFrame> frames;
    size_t at = 0;
    while (at + 7 <= payload.size()) {
        const auto d = payload.subspan(at);
        if (d[0] != 0xFF || (d[1] & 0xF6) != 0xF0) break;  // sync word, layer 0
        const size_t header = (d[1] & 0x01) ? 7 : 9;
        const size_t length = (static_cast<size_t>(d[3] & 0x03) << 11) | (static_cast<size_t>(d[4]) << 3) |
                              (static_cast<size_t>(d[5]) >> 5);
        if (length <= header || length > d.size()) break;
        frames.push_back({at, length, header});
        at += length;
    }
    return frames;
}

std::optional<AacConfig> parse_audio_specific_config(std::span<const uint8_t> config) {
    if (config.size() < 2) return std::nullopt;
    const int rate_index = ((config[0] & 0x07) << 1) | (config[1] >> 7);
    const int channels = (config[1] >> 3) & 0x0F;
    if (rate_index >= static_cast<int>(std::size(kAacRates))) return std::nullopt;
    return AacConfig{kAacRates[rate_index], channels};
}

}  // namespace zarn::recorder
