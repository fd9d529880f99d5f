// AAC configuration and ADTS header formats.
#include "media/aac.hpp"

#include "media/bit_reader.hpp"

namespace zarn::media {

namespace {
constexpr int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                            22050, 16000, 12000, 11025, 8000,  7350};
}

int aac_rate_index(int rate) {
    for (int i = 0; i < 13; ++i)
        if (kRates[i] == rate) return i;
    return -1;
}

int aac_rate_of_index(int index) {
    return index >= 0 && index < 13 ? kRates[index] : 0;
}

int aac_channel_config(int channels) {
    if (channels >= 1 && channels <= 6) return channels;
    return channels == 8 ? 7 : -1;
}

int aac_channels_of_config(int config) {
    if (config >= 0 && config <= 6) return config;
    return config == 7 ? 8 : -1;
}

std::array<uint8_t, 2> make_audio_specific_config(const AacFormat& f) {
    return {static_cast<uint8_t>((f.object_type << 3) | (f.rate_index >> 1)),
            static_cast<uint8_t>(((f.rate_index & 1) << 7) | (f.channel_config << 3))};
}

std::optional<AacFormat> parse_audio_specific_config(std::span<const uint8_t> config) {
    if (config.size() < 2) return std::nullopt;
    BitReader r(config);
    auto object_type = [&r] {
        int t = static_cast<int>(r.bits(5));
        return t == 31 ? 32 + static_cast<int>(r.bits(6)) : t;
    };
    auto rate_index = [&r] {
        int i = static_cast<int>(r.bits(4));
        return i == 15 ? aac_rate_index(static_cast<int>(r.bits(24))) : i;
    };
    AacFormat f{};
    f.object_type = object_type();
    f.rate_index = rate_index();
    f.channel_config = static_cast<int>(r.bits(4));
    if (f.object_type == 5 || f.object_type == 29) {  // SBR/PS: ADTS carries the AAC core
        rate_index();
        f.object_type = object_type();
    }
    if (r.failed() || f.object_type < 1 || f.object_type > 4 || f.rate_index < 0 || f.rate_index > 12 ||
        f.channel_config > 7)
        return std::nullopt;
    return f;
}

std::optional<AacFormat> parse_adts_header(std::span<const uint8_t> data) {
    if (data.size() < 7) return std::nullopt;
    if (data[0] != 0xff || (data[1] & 0xf0) != 0xf0 || (data[1] & 0x06) != 0)
        return std::nullopt;  // sync, layer
    const bool crc = (data[1] & 0x01) == 0;
    AacFormat f{};
    f.object_type = (data[2] >> 6) + 1;
    f.rate_index = (data[2] >> 2) & 0x0f;
    f.channel_config = ((data[2] & 0x01) << 2) | (data[3] >> 6);
    const size_t frame_length = (size_t{data[3] & 0x03u} << 11) | (size_t{data[4]} << 3) | (data[5] >> 5);
    if (f.rate_index > 12 || frame_length < (crc ? 9u : 7u)) return std::nullopt;
    return f;
}

bool write_adts_header(uint8_t* out, const AacFormat& f, size_t payload_size) {
    if (payload_size > kAdtsMaxPayload) return false;
    const size_t length = payload_size + 7;
    out[0] = 0xff;
    out[1] = 0xf1;  // MPEG-4, layer 0, no CRC
    out[2] = static_cast<uint8_t>(((f.object_type - 1) << 6) | (f.rate_index << 2) | (f.channel_config >> 2));
    out[3] = static_cast<uint8_t>(((f.channel_config & 3) << 6) | (length >> 11));
    out[4] = static_cast<uint8_t>((length >> 3) & 0xff);
    out[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1f);
    out[6] = 0xfc;  // buffer fullness 0x7ff (variable rate), one raw data block
    return true;
}

}  // namespace zarn::media
