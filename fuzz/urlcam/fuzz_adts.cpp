// Arbitrary bytes as the first packet of an AAC stream (ADTS bootstrap), as a stream's AudioSpecificConfig
// (channel check) and as a packet to frame; a parsed header must give back its own fields through the
// configuration it stands for.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "aac_config.hpp"

using namespace zarn::urlcam;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    LogLines log;
    if (const auto header = parse_adts(bytes)) {
        const Bytes asc = audio_specific_config(*header);
        const auto fields = read_asc(asc);
        if (!fields || fields->object_type != header->object_type() ||
            fields->sampling_index != header->sampling_index ||
            fields->channel_config != header->channel_config)
            __builtin_trap();
        if (header->frame_length < header->header_size() || header->sample_rate() == 0) __builtin_trap();
    }
    if (const auto boot = adts_bootstrap(bytes, log)) {
        if (boot->config.size != 2 || boot->config.bytes.size() < 8) __builtin_trap();
        if (boot->channels != 1 && boot->channels != 2) __builtin_trap();
    }
    FuzzedDataProvider input(data, size);
    const int channels = input.ConsumeIntegralInRange(-1, 16);
    const std::vector<uint8_t> config = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange(0, 16));
    if (const auto stored = checked_asc(config, channels, log)) {
        if (stored->bytes.size() < 8 || stored->size > stored->bytes.size()) __builtin_trap();
    }
    adts_framing(bytes, log);
    return 0;
}
