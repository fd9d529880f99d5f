// AAC-LC encoder core shared by the host's audio encoder and its silent frames.
#include "media/aac_encoder.hpp"

#include <cstdlib>

#include "media/codec_util.hpp"

namespace zarn::media {

int nearest_aac_rate(int rate) {
    int best = 48000;
    for (int i = 0; i <= 11; ++i) {  // 7350 Hz is left out: not every encoder takes it
        const int r = aac_rate_of_index(i);
        if (std::abs(r - rate) < std::abs(best - rate)) best = r;
    }
    return best;
}

int AacEncoder::open(int sample_rate, int channels) {
    const int channel_config = aac_channel_config(channels);
    if (sample_rate <= 0 || channel_config < 0) return AVERROR(EINVAL);
    const AVCodec* av = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!av) return AVERROR_ENCODER_NOT_FOUND;
    zarn::cxx::AvCodecContext ctx(avcodec_alloc_context3(av));
    pkt_.reset(av_packet_alloc());
    if (!ctx || !pkt_) return AVERROR(ENOMEM);
    ctx->sample_rate = nearest_aac_rate(sample_rate);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->bit_rate = std::min(64000 * channels, 384000);
    ctx->time_base = AVRational{1, ctx->sample_rate};
    ctx->profile = FF_PROFILE_AAC_LOW;
    int ret = avcodec_open2(ctx.get(), av, nullptr);
    if (ret < 0) {
        log_av_failure(__func__, objid_, "Could not open the AAC encoder", ret);
        return ret;
    }
    fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, ctx->frame_size * 4));
    if (!fifo_) return AVERROR(ENOMEM);
    format_ = AacFormat{2, aac_rate_index(ctx->sample_rate), channel_config};
    ctx_ = std::move(ctx);
    return 0;
}

// Resamples into the FIFO, rebuilding the resampler when the input's format changes.
int AacEncoder::convert(const AVFrame& samples) {
    AVChannelLayout in_layout{};
    int ret = 0;
    if (samples.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || samples.ch_layout.nb_channels == 0) {
        const int n =
            samples.ch_layout.nb_channels > 0 ? samples.ch_layout.nb_channels : ctx_->ch_layout.nb_channels;
        av_channel_layout_default(&in_layout, n);
    } else if ((ret = av_channel_layout_copy(&in_layout, &samples.ch_layout)) < 0) {
        return ret;
    }
    const int in_rate = samples.sample_rate > 0 ? samples.sample_rate : ctx_->sample_rate;
    if (!swr_ || swr_in_rate_ != in_rate || swr_in_format_ != samples.format ||
        av_channel_layout_compare(&swr_in_layout_, &in_layout) != 0) {
        SwrContext* s = nullptr;
        ret = swr_alloc_set_opts2(&s, &ctx_->ch_layout, ctx_->sample_fmt, ctx_->sample_rate, &in_layout,
                                  static_cast<AVSampleFormat>(samples.format), in_rate, 0, nullptr);
        swr_.reset(s);
        if (ret >= 0) ret = swr_init(s);
        if (ret < 0) {
            av_channel_layout_uninit(&in_layout);
            swr_.reset();
            return ret;
        }
        av_channel_layout_uninit(&swr_in_layout_);
        swr_in_layout_ = in_layout;  // takes over the copy
        in_layout = AVChannelLayout{};
        swr_in_rate_ = in_rate;
        swr_in_format_ = samples.format;
    }
    av_channel_layout_uninit(&in_layout);
    const int room = swr_get_out_samples(swr_.get(), samples.nb_samples);
    if (room < 0) return room;
    if (room == 0) return 0;
    zarn::cxx::AvFrame converted(av_frame_alloc());
    if (!converted) return AVERROR(ENOMEM);
    converted->format = ctx_->sample_fmt;
    converted->nb_samples = room;
    if ((ret = av_channel_layout_copy(&converted->ch_layout, &ctx_->ch_layout)) < 0 ||
        (ret = av_frame_get_buffer(converted.get(), 0)) < 0)
        return ret;
    const int n = swr_convert(swr_.get(), converted->data, room,
                              const_cast<const uint8_t**>(samples.extended_data), samples.nb_samples);
    if (n < 0) return n;
    if (n > 0 && av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(converted->data), n) != n)
        return AVERROR(ENOMEM);
    return 0;
}

int AacEncoder::drain(std::vector<uint8_t>& out) {
    int ret = 0;
    while ((ret = avcodec_receive_packet(ctx_.get(), pkt_.get())) == 0) {
        const size_t size = static_cast<size_t>(pkt_->size);
        uint8_t header[7];
        if (!write_adts_header(header, format_, size)) {
            av_packet_unref(pkt_.get());
            return AVERROR(ERANGE);
        }
        out.insert(out.end(), header, header + 7);
        out.insert(out.end(), pkt_->data, pkt_->data + size);
        av_packet_unref(pkt_.get());
    }
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? 0 : ret;
}

int AacEncoder::push(const AVFrame& samples, std::vector<uint8_t>& out) {
    if (!ctx_) return AVERROR(EINVAL);
    if (samples.nb_samples <= 0 || !samples.extended_data) return AVERROR(EINVAL);
    int ret = convert(samples);
    if (ret < 0) {
        log_av_failure(__func__, objid_, "Could not convert the samples", ret);
        return ret;
    }
    const int frame_size = ctx_->frame_size > 0 ? ctx_->frame_size : 1024;
    while (av_audio_fifo_size(fifo_.get()) >= frame_size) {
        zarn::cxx::AvFrame frame(av_frame_alloc());
        if (!frame) return AVERROR(ENOMEM);
        frame->format = ctx_->sample_fmt;
        frame->nb_samples = frame_size;
        frame->sample_rate = ctx_->sample_rate;
        if ((ret = av_channel_layout_copy(&frame->ch_layout, &ctx_->ch_layout)) < 0 ||
            (ret = av_frame_get_buffer(frame.get(), 0)) < 0)
            return ret;
        if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), frame_size) != frame_size)
            return AVERROR_BUG;
        frame->pts = next_pts_;
        next_pts_ += frame_size;
        if ((ret = avcodec_send_frame(ctx_.get(), frame.get())) < 0) {
            log_av_failure(__func__, objid_, "Could not encode the samples", ret);
            return ret;
        }
        if ((ret = drain(out)) < 0) {
            log_av_failure(__func__, objid_, "Could not take the AAC frame", ret);
            return ret;
        }
    }
    return 0;
}

}  // namespace zarn::media
