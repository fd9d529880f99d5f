// ADTS helpers of the host interface: AudioSpecificConfig from an ADTS header, ADTS header from a config.
#include "media/aac.hpp"
#include "media/codec_util.hpp"
#include "zarn/codec.h"

extern "C" {

ZARN_API uint8_t* zarn_audio_create_extradata_from_adts_header(const uint8_t* data, size_t size,
                                                               size_t* config_size, int* sample_rate,
                                                               int* channels) {
    if (!data) return nullptr;
    const auto format = zarn::media::parse_adts_header({data, size});
    if (!format) return nullptr;
    const auto config = zarn::media::make_audio_specific_config(*format);
    auto* block = static_cast<uint8_t*>(zarn::media::heap_copy(config));
    if (!block) return nullptr;
    if (config_size) *config_size = config.size();
    if (sample_rate) *sample_rate = zarn::media::aac_rate_of_index(format->rate_index);
    if (channels) *channels = zarn::media::aac_channels_of_config(format->channel_config);
    return block;
}

ZARN_API int zarn_audio_create_adts_header(uint8_t* out, const uint8_t* config, size_t config_size,
                                           size_t payload_size) {
    if (!out || !config) return -1;
    const auto format = zarn::media::parse_audio_specific_config({config, config_size});
    if (!format) return -1;
    return zarn::media::write_adts_header(out, *format, payload_size) ? 0 : -1;
}

}  // extern "C"
