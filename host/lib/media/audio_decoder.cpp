// Audio decoder for any FFmpeg codec id: slot 0 (and slot 2 configuration) to samples in slot 1.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "media/codec_util.hpp"
#include "zarn/codec.h"
#include "zarn/logger.h"

using zarn::media::slot_bytes;

struct zarn_audio_decoder {
    std::string objid;
    const AVCodec* av = nullptr;
    int sample_rate = 0;
    int channels = 0;
    int bits = 0;
    zarn::cxx::AvCodecContext ctx;
    zarn::cxx::AvPacket pkt;
    int out_samples = 0;
};

namespace {

// Telephony codecs carry no rate or channel count of their own; a stream without stream information (MPEG-TS
// can report 0 Hz and 0 channels) gets their one usual format.
void telephony_defaults(AVCodecID id, int& rate, int& channels) {
    int usual_rate = 0;
    switch (id) {
        case AV_CODEC_ID_PCM_MULAW:
        case AV_CODEC_ID_PCM_ALAW:
        case AV_CODEC_ID_ADPCM_G726:
        case AV_CODEC_ID_ADPCM_G726LE:
            usual_rate = 8000;
            break;
        case AV_CODEC_ID_ADPCM_G722:
            usual_rate = 16000;
            break;
        default:
            return;
    }
    if (rate <= 0) rate = usual_rate;
    if (channels <= 0) channels = 1;
}

// Opens the codec on the first packet, so that a configuration given with it (slot 2) becomes extradata.
int open_decoder(zarn_audio_decoder& d, std::span<const uint8_t> config) {
    zarn::cxx::AvCodecContext ctx(avcodec_alloc_context3(d.av));
    if (!ctx) return AVERROR(ENOMEM);
    int rate = d.sample_rate;
    int channels = d.channels;
    telephony_defaults(d.av->id, rate, channels);
    if (rate > 0) ctx->sample_rate = rate;
    if (channels > 0) av_channel_layout_default(&ctx->ch_layout, channels);
    if (d.bits >= 1 && d.bits <= 32) ctx->bits_per_coded_sample = d.bits;
    if (!config.empty()) {
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) return AVERROR(ENOMEM);
        std::memcpy(ctx->extradata, config.data(), config.size());
        ctx->extradata_size = static_cast<int>(config.size());
    }
    const int ret = avcodec_open2(ctx.get(), d.av, nullptr);
    if (ret < 0) {
        log_av_failure(__func__, d.objid, "Could not open the audio decoder", ret);
        return ret;
    }
    d.ctx = std::move(ctx);
    return 0;
}

int decode(zarn_audio_decoder& d, zarn_frame* frame) {
    const auto payload = slot_bytes(frame, ZARN_FRAME_SLOT_PAYLOAD);
    if (payload.empty()) return AVERROR(EINVAL);
    if (!d.ctx) {
        if (const int ret = open_decoder(d, slot_bytes(frame, ZARN_FRAME_SLOT_CONFIG)); ret < 0) return ret;
    }
    if (const int ret = zarn::media::fill_packet(d.pkt.get(), {}, payload); ret < 0) return ret;
    zarn::cxx::AvFrame samples(av_frame_alloc());
    if (!samples) return AVERROR(ENOMEM);
    const int ret = zarn::media::decode_one(d.ctx.get(), d.pkt.get(), samples.get());
    av_packet_unref(d.pkt.get());
    if (ret < 0) return ret;
    if (zarn_frame_set_data(frame, ZARN_FRAME_SLOT_DECODED, samples.get(), 0, ZARN_FRAME_DATA_AVFRAME) < 0)
        return AVERROR(EINVAL);
    d.out_samples = samples->nb_samples;
    samples.release();  // the frame owns it now
    return 0;
}

}  // namespace

extern "C" {

ZARN_API struct zarn_audio_decoder* zarn_audio_decoder_create(const char* objid, int av_codec_id,
                                                              int sample_rate, int channels, int bits) {
    const AVCodec* av = avcodec_find_decoder(static_cast<AVCodecID>(av_codec_id));
    if (!av || av->type != AVMEDIA_TYPE_AUDIO) {
        zarn_log(ZARN_LOG_LEVEL_ERROR, __FILE__, __LINE__, __func__, "No audio decoder for codec id %d",
                 av_codec_id);
        return nullptr;
    }
    try {
        auto d = std::make_unique<zarn_audio_decoder>();
        d->objid = objid ? objid : "";
        d->av = av;
        d->sample_rate = sample_rate;
        d->channels = channels;
        d->bits = bits;
        d->pkt.reset(av_packet_alloc());
        if (!d->pkt) return nullptr;
        return d.release();
    } catch (const std::exception&) {
        return nullptr;
    }
}

ZARN_API int zarn_audio_decoder_decode(struct zarn_audio_decoder* decoder, struct zarn_frame* frame) {
    if (!decoder || !frame) return AVERROR(EINVAL);
    try {
        return decode(*decoder, frame);
    } catch (const std::exception&) {
        return AVERROR(ENOMEM);
    }
}

ZARN_API int zarn_audio_decoder_get_num_out_samples(struct zarn_audio_decoder* decoder) {
    return decoder ? decoder->out_samples : 0;
}

ZARN_API void zarn_audio_decoder_destroy(struct zarn_audio_decoder** decoder) {
    if (!decoder) return;
    delete *decoder;
    *decoder = nullptr;
}

}  // extern "C"
