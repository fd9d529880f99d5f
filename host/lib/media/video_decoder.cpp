// Video decoder (H.264, H.265, MJPEG): slot 0 (and slot 2 parameter sets) to a picture in slot 1.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "media/codec_util.hpp"
#include "media/nal.hpp"
#include "zarn/codec.h"
#include "zarn/logger.h"

using zarn::media::slot_bytes;

struct zarn_video_decoder {
    std::string objid;
    int codec = 0;
    int threads = 1;
    const AVCodec* av = nullptr;
    zarn::cxx::AvCodecContext ctx;
    zarn::cxx::AvPacket pkt;
    std::vector<uint8_t> config;  // parameter sets the decoder has been given
};

namespace {

AVCodecID codec_id_of(int codec) {
    switch (codec) {
        case ZARN_CODEC_H264:
            return AV_CODEC_ID_H264;
        case ZARN_CODEC_H265:
            return AV_CODEC_ID_HEVC;
        case ZARN_CODEC_MJPEG:
            return AV_CODEC_ID_MJPEG;
        default:
            return AV_CODEC_ID_NONE;
    }
}

bool uses_parameter_sets(int codec) {
    return codec == ZARN_CODEC_H264 || codec == ZARN_CODEC_H265;
}

// Opens the codec on the first access unit, with its parameter sets as extradata (Annex B or avcC/hvcC).
int open_decoder(zarn_video_decoder& d, std::span<const uint8_t> config) {
    d.ctx.reset(avcodec_alloc_context3(d.av));
    if (!d.ctx) return AVERROR(ENOMEM);
    d.ctx->thread_count = d.threads;
    if (!config.empty()) {
        d.ctx->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!d.ctx->extradata) return AVERROR(ENOMEM);
        std::memcpy(d.ctx->extradata, config.data(), config.size());
        d.ctx->extradata_size = static_cast<int>(config.size());
    }
    const int ret = avcodec_open2(d.ctx.get(), d.av, nullptr);
    if (ret < 0) {
        log_av_failure(__func__, d.objid, "Could not open the video decoder", ret);
        d.ctx.reset();
        return ret;
    }
    d.config.assign(config.begin(), config.end());
    return 0;
}

int decode(zarn_video_decoder& d, zarn_frame* frame) {
    const auto payload = slot_bytes(frame, ZARN_FRAME_SLOT_PAYLOAD);
    if (payload.empty()) return AVERROR(EINVAL);
    std::span<const uint8_t> config;
    if (uses_parameter_sets(d.codec)) config = slot_bytes(frame, ZARN_FRAME_SLOT_CONFIG);
    std::span<const uint8_t> head;
    if (!d.ctx) {
        if (const int ret = open_decoder(d, config); ret < 0) return ret;
    } else if (!config.empty() &&
               !std::equal(config.begin(), config.end(), d.config.begin(), d.config.end())) {
        // New parameter sets reach an open decoder in-band, in front of the access unit.
        if (zarn::media::starts_with_start_code(config.data(), config.size())) head = config;
        d.config.assign(config.begin(), config.end());
    }
    if (const int ret = zarn::media::fill_packet(d.pkt.get(), head, payload); ret < 0) return ret;
    zarn::cxx::AvFrame picture(av_frame_alloc());
    if (!picture) return AVERROR(ENOMEM);
    const int ret = zarn::media::decode_one(d.ctx.get(), d.pkt.get(), picture.get());
    av_packet_unref(d.pkt.get());
    if (ret < 0) return ret;
    if (zarn_frame_set_data(frame, ZARN_FRAME_SLOT_DECODED, picture.get(), 0, ZARN_FRAME_DATA_AVFRAME) < 0)
        return AVERROR(EINVAL);
    picture.release();  // the frame owns it now
    return 0;
}

}  // namespace

extern "C" {

ZARN_API struct zarn_video_decoder* zarn_video_decoder_create(const char* objid, int codec, int,
                                                              int threads) {
    const AVCodecID id = codec_id_of(codec);
    if (id == AV_CODEC_ID_NONE) {
        zarn_log(ZARN_LOG_LEVEL_ERROR, __FILE__, __LINE__, __func__, "No video decoder for codec %d", codec);
        return nullptr;
    }
    const AVCodec* av = avcodec_find_decoder(id);
    if (!av) {
        zarn_log(ZARN_LOG_LEVEL_ERROR, __FILE__, __LINE__, __func__, "FFmpeg has no %s decoder",
                 zarn_codec_to_string(codec));
        return nullptr;
    }
    try {
        auto d = std::make_unique<zarn_video_decoder>();
        d->objid = objid ? objid : "";
        d->codec = codec;
        d->threads = threads > 0 ? threads : 1;
        d->av = av;
        d->pkt.reset(av_packet_alloc());
        if (!d->pkt) return nullptr;
        return d.release();
    } catch (const std::exception&) {
        return nullptr;
    }
}

ZARN_API int zarn_video_decoder_decode(struct zarn_video_decoder* decoder, struct zarn_frame* frame) {
    if (!decoder || !frame) return AVERROR(EINVAL);
    try {
        return decode(*decoder, frame);
    } catch (const std::exception&) {
        return AVERROR(ENOMEM);
    }
}

ZARN_API void zarn_video_decoder_destroy(struct zarn_video_decoder** decoder) {
    if (!decoder) return;
    delete *decoder;
    *decoder = nullptr;
}

}  // extern "C"
