// Host AAC encoder: samples of slot 1 to ADTS-framed AAC in slot 0 with its configuration in slot 2.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "media/aac_encoder.hpp"
#include "media/codec_util.hpp"
#include "zarn/codec.h"
#include "zarn/logger.h"

struct zarn_audio_encoder {
    explicit zarn_audio_encoder(const std::string& id) : objid(id), aac(id) {}
    std::string objid;
    int sample_rate = 0;  // 0: the first samples' rate
    int channels = 0;     // 0: the first samples' channel count
    zarn::media::AacEncoder aac;
};

namespace {

int encode(zarn_audio_encoder& e, zarn_frame* frame) {
    const auto* samples =
        static_cast<const AVFrame*>(zarn_frame_get_data(frame, ZARN_FRAME_SLOT_DECODED, nullptr));
    if (!samples || samples->nb_samples <= 0) return AVERROR(EINVAL);
    int ret = 0;
    if (!e.aac.is_open()) {
        // A stream without stream information reports 0 Hz and 0 channels: the samples say what they are.
        const int rate = e.sample_rate > 0 ? e.sample_rate : samples->sample_rate;
        const int channels = e.channels > 0 ? e.channels : samples->ch_layout.nb_channels;
        if ((ret = e.aac.open(rate, channels)) < 0) {
            zarn_log(ZARN_LOG_LEVEL_ERROR, __FILE__, __LINE__, __func__,
                     "[%s] No AAC encoder for %d Hz, %d channels", e.objid.c_str(), rate, channels);
            return ret;
        }
    }
    std::vector<uint8_t> coded;
    if ((ret = e.aac.push(*samples, coded)) < 0) return ret;
    if (coded.empty()) return AVERROR(EAGAIN);
    const auto config = e.aac.config();
    void* payload = zarn::media::heap_copy(coded);
    void* config_block = zarn::media::heap_copy(config);
    if (!payload || !config_block) {
        zarn::media::heap_free(payload);
        zarn::media::heap_free(config_block);
        return AVERROR(ENOMEM);
    }
    zarn_frame_set_data(frame, ZARN_FRAME_SLOT_PAYLOAD, payload, coded.size(), ZARN_FRAME_DATA_HEAP);
    zarn_frame_set_data(frame, ZARN_FRAME_SLOT_CONFIG, config_block, config.size(), ZARN_FRAME_DATA_HEAP);
    zarn_frame_set_codec(frame, ZARN_CODEC_AAC);
    return 0;
}

}  // namespace

extern "C" {

ZARN_API struct zarn_audio_encoder* zarn_audio_encoder_create(const char* objid, int sample_rate,
                                                              int channels) {
    if (sample_rate < 0 || channels < 0 || (channels > 0 && zarn::media::aac_channel_config(channels) < 0)) {
        zarn_log(ZARN_LOG_LEVEL_ERROR, __FILE__, __LINE__, __func__, "No AAC encoder for %d Hz, %d channels",
                 sample_rate, channels);
        return nullptr;
    }
    if (!avcodec_find_encoder(AV_CODEC_ID_AAC)) {
        zarn_log(ZARN_LOG_LEVEL_ERROR, __FILE__, __LINE__, __func__, "FFmpeg has no AAC encoder");
        return nullptr;
    }
    try {
        auto e = std::make_unique<zarn_audio_encoder>(objid ? objid : "");
        e->sample_rate = sample_rate;
        e->channels = channels;
        if (sample_rate > 0 && channels > 0 && e->aac.open(sample_rate, channels) < 0) return nullptr;
        return e.release();
    } catch (const std::exception&) {
        return nullptr;
    }
}

ZARN_API int zarn_audio_encoder_encode(struct zarn_audio_encoder* encoder, struct zarn_frame* frame) {
    if (!encoder || !frame) return AVERROR(EINVAL);
    try {
        return encode(*encoder, frame);
    } catch (const std::exception&) {
        return AVERROR(ENOMEM);
    }
}

ZARN_API void zarn_audio_encoder_destroy(struct zarn_audio_encoder** encoder) {
    if (!encoder) return;
    delete *encoder;
    *encoder = nullptr;
}

}  // extern "C"
