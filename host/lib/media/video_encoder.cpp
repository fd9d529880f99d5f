// Video encoder: the picture of slot 1 to H.264 (libx264, no B-frames, zero latency) or MJPEG in slot 0,
// scaled and converted to the encoder's size and pixel format when they differ.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "media/codec_util.hpp"
#include "zarn/codec.h"
#include "zarn/logger.h"

extern "C" {
#include <libavutil/opt.h>
}

struct zarn_video_encoder {
    std::string objid;
    int codec = 0;
    int fps = 25;
    int bitrate = 0;
    int width = 0;  // asked for (<= 0: derived from the first picture)
    int height = 0;
    const AVCodec* av = nullptr;
    AVPixelFormat pix_fmt = AV_PIX_FMT_YUV420P;
    zarn::cxx::AvCodecContext ctx;
    zarn::cxx::Sws sws;
    zarn::cxx::AvFrame scaled;  // the converted picture, reused
    zarn::cxx::AvFrame view;    // the caller's picture as given, with our numbering
    zarn::cxx::AvPacket pkt;
    int64_t next_pts = 0;
};

namespace {

constexpr int kJpegQuality = 5;  // MJPEG qscale: 2 (best) .. 31

int even(int v) {
    return v + (v & 1);
}

// Output size: what was asked for, the missing side from the input's aspect.
void output_size(const zarn_video_encoder& e, const AVFrame& in, int& w, int& h) {
    w = e.width;
    h = e.height;
    if (w <= 0 && h <= 0) {
        w = in.width;
        h = in.height;
    } else if (w <= 0) {
        w = static_cast<int>(static_cast<int64_t>(in.width) * h / in.height);
    } else if (h <= 0) {
        h = static_cast<int>(static_cast<int64_t>(in.height) * w / in.width);
    }
    if (e.pix_fmt == AV_PIX_FMT_YUV420P) {  // 4:2:0 needs even sides for libx264
        w = even(w);
        h = even(h);
    }
    w = std::max(w, 2);
    h = std::max(h, 2);
}

int open_encoder(zarn_video_encoder& e, int w, int h) {
    zarn::cxx::AvCodecContext ctx(avcodec_alloc_context3(e.av));
    if (!ctx) return AVERROR(ENOMEM);
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = e.pix_fmt;
    ctx->time_base = AVRational{1, e.fps};
    ctx->framerate = AVRational{e.fps, 1};
    ctx->max_b_frames = 0;
    int ret = 0;
    if (e.codec == ZARN_CODEC_H264) {
        ctx->gop_size = e.fps * 2;
        if (e.bitrate > 0) {
            ctx->bit_rate = e.bitrate;
            ctx->rc_max_rate = e.bitrate;
            ctx->rc_buffer_size = e.bitrate;
        }
        if ((ret = av_opt_set(ctx->priv_data, "preset", "veryfast", 0)) < 0 ||
            (ret = av_opt_set(ctx->priv_data, "tune", "zerolatency", 0)) < 0) {
            log_av_failure(__func__, e.objid, "Could not set the H.264 options", ret);
            return ret;
        }
    } else {
        // Each JPEG is a snapshot of its own: a fixed quality rather than a rate spread over pictures.
        ctx->color_range = AVCOL_RANGE_JPEG;
        ctx->thread_count = 1;
        ctx->flags |= AV_CODEC_FLAG_QSCALE;
        ctx->global_quality = FF_QP2LAMBDA * kJpegQuality;
    }
    if ((ret = avcodec_open2(ctx.get(), e.av, nullptr)) < 0) {
        log_av_failure(__func__, e.objid, "Could not open the video encoder", ret);
        return ret;
    }
    e.ctx = std::move(ctx);
    e.scaled.reset();
    e.sws.reset();
    return 0;
}

// The caller's picture unchanged (pointers only: FFmpeg copies a picture it does not hold a reference to).
int view_of(zarn_video_encoder& e, const AVFrame& in, AVFrame*& out) {
    av_frame_unref(e.view.get());
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        e.view->data[i] = in.data[i];
        e.view->linesize[i] = in.linesize[i];
    }
    e.view->data[AV_NUM_DATA_POINTERS - 1] = nullptr;  // may hold a capture packet, not a plane
    e.view->width = in.width;
    e.view->height = in.height;
    e.view->format = in.format;
    e.view->color_range = in.color_range;
    out = e.view.get();
    return 0;
}

// JPEG pictures are full range: the scaler writes plain 4:2:0 planes with the range set apart (its
// deprecated full-range formats would only warn).
void set_full_range(SwsContext* s, const AVFrame& in) {
    int* inverse = nullptr;
    int* table = nullptr;
    int src_range = 0;
    int dst_range = 0;
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    if (sws_getColorspaceDetails(s, &inverse, &src_range, &table, &dst_range, &brightness, &contrast,
                                 &saturation) < 0)
        return;
    if (in.color_range == AVCOL_RANGE_JPEG) src_range = 1;
    sws_setColorspaceDetails(s, inverse, src_range, table, 1, brightness, contrast, saturation);
}

int converted(zarn_video_encoder& e, const AVFrame& in, AVFrame*& out) {
    const bool jpeg = e.pix_fmt == AV_PIX_FMT_YUVJ420P;
    SwsContext* s = sws_getCachedContext(
        e.sws.release(), in.width, in.height, static_cast<AVPixelFormat>(in.format), e.ctx->width,
        e.ctx->height, jpeg ? AV_PIX_FMT_YUV420P : e.pix_fmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
    e.sws.reset(s);
    if (!s) return AVERROR(EINVAL);
    if (jpeg) set_full_range(s, in);
    int ret = 0;
    if (!e.scaled) {
        e.scaled.reset(av_frame_alloc());
        if (!e.scaled) return AVERROR(ENOMEM);
        e.scaled->width = e.ctx->width;
        e.scaled->height = e.ctx->height;
        e.scaled->format = e.pix_fmt;
        if ((ret = av_frame_get_buffer(e.scaled.get(), 0)) < 0) {
            e.scaled.reset();
            return ret;
        }
    }
    // The encoder may still hold the previous picture's buffers.
    if ((ret = av_frame_make_writable(e.scaled.get())) < 0) return ret;
    ret = sws_scale(s, in.data, in.linesize, 0, in.height, e.scaled->data, e.scaled->linesize);
    if (ret <= 0) return ret < 0 ? ret : AVERROR(EINVAL);
    if (e.pix_fmt == AV_PIX_FMT_YUVJ420P) e.scaled->color_range = AVCOL_RANGE_JPEG;
    out = e.scaled.get();
    return 0;
}

int encode(zarn_video_encoder& e, zarn_frame* frame) {
    const auto* in =
        static_cast<const AVFrame*>(zarn_frame_get_data(frame, ZARN_FRAME_SLOT_DECODED, nullptr));
    if (!in || in->width <= 0 || in->height <= 0 || in->format < 0 || !in->data[0]) return AVERROR(EINVAL);
    int ret = 0;
    if (!e.ctx) {
        int w = 0;
        int h = 0;
        output_size(e, *in, w, h);
        if ((ret = open_encoder(e, w, h)) < 0) return ret;
    }
    AVFrame* picture = nullptr;
    const bool as_is = in->width == e.ctx->width && in->height == e.ctx->height && in->format == e.pix_fmt;
    ret = as_is ? view_of(e, *in, picture) : converted(e, *in, picture);
    if (ret < 0) {
        log_av_failure(__func__, e.objid, "Could not convert the picture", ret);
        return ret;
    }
    picture->pts = e.next_pts++;
    picture->pict_type = AV_PICTURE_TYPE_NONE;
    if ((ret = avcodec_send_frame(e.ctx.get(), picture)) < 0) {
        log_av_failure(__func__, e.objid, "Could not encode the picture", ret);
        return ret;
    }
    std::vector<uint8_t> coded;
    bool key = false;
    while ((ret = avcodec_receive_packet(e.ctx.get(), e.pkt.get())) == 0) {
        coded.insert(coded.end(), e.pkt->data, e.pkt->data + e.pkt->size);
        key = key || (e.pkt->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(e.pkt.get());
    }
    if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
        log_av_failure(__func__, e.objid, "Could not take the coded picture", ret);
        return ret;
    }
    if (coded.empty()) return 0;
    void* block = zarn::media::heap_copy(coded);
    if (!block) return AVERROR(ENOMEM);
    zarn_frame_set_data(frame, ZARN_FRAME_SLOT_PAYLOAD, block, coded.size(), ZARN_FRAME_DATA_HEAP);
    zarn_frame_set_codec(frame, e.codec);
    zarn_frame_set_key(frame, key ? 1 : 0);
    return 0;
}

}  // namespace

extern "C" {

ZARN_API struct zarn_video_encoder* zarn_video_encoder_create(const char* objid, int codec, int fps,
                                                              int bitrate, int width, int height) {
    const AVCodec* av = nullptr;
    if (codec == ZARN_CODEC_H264)
        av = avcodec_find_encoder_by_name("libx264");
    else if (codec == ZARN_CODEC_MJPEG)
        av = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!av) {
        zarn_log(ZARN_LOG_LEVEL_ERROR, __FILE__, __LINE__, __func__, "No video encoder for codec %d (%s)",
                 codec, zarn_codec_to_string(codec));
        return nullptr;
    }
    if (width > 16384 || height > 16384) return nullptr;
    try {
        auto e = std::make_unique<zarn_video_encoder>();
        e->objid = objid ? objid : "";
        e->codec = codec;
        e->fps = fps > 0 && fps <= 1000 ? fps : 25;
        e->bitrate = bitrate;
        e->width = width;
        e->height = height;
        e->av = av;
        e->pix_fmt = codec == ZARN_CODEC_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
        e->view.reset(av_frame_alloc());
        e->pkt.reset(av_packet_alloc());
        if (!e->view || !e->pkt) return nullptr;
        // With both sides known the encoder opens now, so that a failure shows here.
        if (width > 0 && height > 0) {
            AVFrame probe{};
            probe.width = width;
            probe.height = height;
            int w = 0;
            int h = 0;
            output_size(*e, probe, w, h);
            if (open_encoder(*e, w, h) < 0) return nullptr;
        }
        return e.release();
    } catch (const std::exception&) {
        return nullptr;
    }
}

ZARN_API int zarn_video_encoder_encode(struct zarn_video_encoder* encoder, struct zarn_frame* frame) {
    if (!encoder || !frame) return AVERROR(EINVAL);
    try {
        return encode(*encoder, frame);
    } catch (const std::exception&) {
        return AVERROR(ENOMEM);
    }
}

ZARN_API void zarn_video_encoder_destroy(struct zarn_video_encoder** encoder) {
    if (!encoder) return;
    delete *encoder;
    *encoder = nullptr;
}

}  // extern "C"
