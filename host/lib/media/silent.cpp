// Silent AAC frames: the coded silence of each rate and channel count is made once and kept; every call
// wraps a copy in a frame of its own (one frame handed out twice could end up chained to itself).
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "media/aac_encoder.hpp"
#include "media/codec_util.hpp"
#include "zarn/ao2.h"
#include "zarn/codec.h"

namespace {

struct SilenceCache {
    std::mutex mutex;                                            // guards frames
    std::map<std::pair<int, int>, std::vector<uint8_t>> frames;  // (rate, channels) -> one ADTS frame
};

SilenceCache& cache() {
    static SilenceCache* c = new SilenceCache();  // outlives every caller, also at exit
    return *c;
}

// Length of the first ADTS frame of coded bytes (0 when there is none).
size_t first_adts_frame(const std::vector<uint8_t>& coded) {
    if (coded.size() < 7) return 0;
    const size_t length = (size_t{coded[3] & 0x03u} << 11) | (size_t{coded[4]} << 3) | (coded[5] >> 5);
    return length <= coded.size() ? length : 0;
}

// One ADTS frame of silence coded by the AAC encoder.
std::vector<uint8_t> code_silence(int rate, int channels) {
    zarn::media::AacEncoder aac("silence");
    if (aac.open(rate, channels) < 0) return {};
    zarn::cxx::AvFrame zeros(av_frame_alloc());
    if (!zeros) return {};
    zeros->format = AV_SAMPLE_FMT_S16;
    zeros->nb_samples = 1024;
    zeros->sample_rate = rate;
    av_channel_layout_default(&zeros->ch_layout, channels);
    if (av_frame_get_buffer(zeros.get(), 0) < 0 ||
        av_samples_set_silence(zeros->data, 0, 1024, channels, AV_SAMPLE_FMT_S16) < 0)
        return {};
    std::vector<uint8_t> coded;
    for (int i = 0; i < 8 && coded.empty(); ++i) {
        if (aac.push(*zeros, coded) < 0) return {};
    }
    coded.resize(first_adts_frame(coded));
    return coded;
}

std::vector<uint8_t> silence(int rate, int channels) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    auto& coded = c.frames[{rate, channels}];
    if (coded.empty()) coded = code_silence(rate, channels);
    return coded;
}

}  // namespace

extern "C" {

ZARN_API struct zarn_frame* zarn_audio_get_silent_frame(int sample_rate, int channels) {
    const int rate_index = zarn::media::aac_rate_index(sample_rate);
    const int channel_config = zarn::media::aac_channel_config(channels);
    if (rate_index < 0 || rate_index > 11 || channel_config < 0) return nullptr;
    try {
        const auto coded = silence(sample_rate, channels);
        if (coded.empty()) return nullptr;
        const auto config = zarn::media::make_audio_specific_config({2, rate_index, channel_config});
        zarn_frame* frame = zarn_frame_alloc(nullptr, ZARN_FRAME_AUDIO);
        if (!frame) return nullptr;
        void* payload = zarn::media::heap_copy(coded);
        void* config_block = zarn::media::heap_copy(config);
        if (!payload || !config_block) {
            zarn::media::heap_free(payload);
            zarn::media::heap_free(config_block);
            __ao2_cleanup_debug(frame, "silent frame", __FILE__, __LINE__, __func__);
            return nullptr;
        }
        zarn_frame_set_data(frame, ZARN_FRAME_SLOT_PAYLOAD, payload, coded.size(), ZARN_FRAME_DATA_HEAP);
        zarn_frame_set_data(frame, ZARN_FRAME_SLOT_CONFIG, config_block, config.size(), ZARN_FRAME_DATA_HEAP);
        zarn_frame_set_codec(frame, ZARN_CODEC_AAC);
        return frame;
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // extern "C"
