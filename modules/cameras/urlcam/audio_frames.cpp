#include "audio_frames.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "zarn/api.h"
#include "zarn/utils.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace zarn::urlcam {
namespace {

// Appends `frame` (its reference moves into the chain) after `tail`.
void append(FramePtr& head, zarn_frame*& tail, FramePtr frame) {
    zarn_frame* added = frame.get();
    if (!head) {
        head = std::move(frame);
    } else if (zarn_frame_set_next(tail, added) == 0) {
        frame.release();
    } else {
        return;
    }
    tail = added;
}

}  // namespace

AudioFrames::AudioFrames(AVStream& stream, bool is_rtsp, bool probing, LogLines& log)
    : stream_(stream), route_(audio_route(stream.codecpar->codec_id)), is_rtsp_(is_rtsp), probing_(probing) {
    const AVCodecParameters& par = *stream.codecpar;
    if (par.extradata && par.extradata_size > 0)
        config_ = checked_asc({par.extradata, static_cast<size_t>(par.extradata_size)},
                              par.ch_layout.nb_channels, log);
    if (config_) host_config_ = host_bytes({config_->bytes.data(), config_->size});
}

int AudioFrames::sample_rate() const noexcept {
    return stream_.codecpar->sample_rate;
}
int AudioFrames::channels() const noexcept {
    return stream_.codecpar->ch_layout.nb_channels;
}

bool AudioFrames::prepare(std::span<const uint8_t> packet, bool verbose, unsigned long long objid,
                          LogLines& log) {
    AVCodecParameters& par = *stream_.codecpar;
    if (route_ == AudioRoute::pass_through && !config_) {
        std::optional<AdtsBootstrap> found = adts_bootstrap(packet, log);
        if (!found) return false;
        config_ = std::move(found->config);
        host_config_ = host_bytes({config_->bytes.data(), config_->size});
        adts_sample_rate_ = found->sample_rate;
        adts_channels_ = found->channels;
        par.sample_rate = adts_sample_rate_;
        av_channel_layout_uninit(&par.ch_layout);
        av_channel_layout_default(&par.ch_layout, adts_channels_);
        log.at().notice("Audio stream (adjusted): %d/%d/%s, time base:%d/%d, extradata: %zu\n",
                        par.sample_rate, adts_channels_, avcodec_get_name(par.codec_id),
                        stream_.time_base.num, stream_.time_base.den, config_->size);
        if (verbose) log_audio_extradata({config_->bytes.data(), config_->size}, objid, log);
    }
    if (par.sample_rate == 0 && adts_sample_rate_ != 0) {
        par.sample_rate = adts_sample_rate_;
        av_channel_layout_uninit(&par.ch_layout);
        av_channel_layout_default(&par.ch_layout, adts_channels_);
    }
    return true;
}

void AudioFrames::attach_config(zarn_frame* frame) {
    if (!host_config_ || !config_ || config_->size == 0) return;
    ao2_ref(host_config_.get(), +1);
    if (zarn_frame_set_destructor(
            frame, ZARN_FRAME_DESTRUCTOR_ON_FREE, [](zarn_frame*, void* object) { ao2_cleanup(object); },
            host_config_.get()) != 0) {
        ao2_ref(host_config_.get(), -1);
        return;
    }
    zarn_frame_set_data(frame, ZARN_FRAME_SLOT_CONFIG, host_config_.get(), config_->size,
                        ZARN_FRAME_DATA_BORROWED);
}

void AudioFrames::dress_silent(zarn_frame* silent) {
    // Transcoded audio carries the host encoder's configuration, as the host's silent frames do.
    if (route_ != AudioRoute::pass_through || !config_ || config_->size == 0) return;
    size_t size = 0;
    auto* payload = static_cast<uint8_t*>(zarn_frame_get_data(silent, ZARN_FRAME_SLOT_PAYLOAD, &size));
    const std::optional<AdtsHeader> header = payload ? parse_adts({payload, size}) : std::nullopt;
    // The header is rewritten in place (the frame owns its payload); a configuration ADTS cannot describe
    // leaves the host's header.
    if (header && header->header_size() == 7 && size > 7) {
        uint8_t made[7];
        if (zarn_audio_create_adts_header(made, config_->bytes.data(), config_->size, size - 7) == 0)
            std::memcpy(payload, made, sizeof made);
    }
    attach_config(silent);
}

void AudioFrames::learn_lengths(LogLines& log) {
    const TimeBase tb{stream_.time_base.num, stream_.time_base.den};
    if (route_ == AudioRoute::pass_through) {
        if (lengths_.known()) return;
        if (auto lengths = frame_lengths(kAacFrameSamples, sample_rate(), tb)) lengths_ = *lengths;
    } else {
        const int samples = decoder_ ? zarn_audio_decoder_get_num_out_samples(decoder_.get()) : 0;
        if (!decoder_ || !encoder_ || samples == 0) return;
        const bool first = !lengths_.known();
        if (auto lengths = frame_lengths(samples, sample_rate(), tb)) lengths_ = *lengths;
        if (!first) return;
    }
    if (lengths_.known())
        log_frame_lengths(avcodec_get_name(stream_.codecpar->codec_id), sample_rate(), channels(), lengths_,
                          log);
}

FramePtr AudioFrames::pass_through(std::span<const uint8_t> packet, LogLines& log) {
    if (!config_ || config_->size == 0) {
        log.at().error("AAC extradata size not found\n");
        return nullptr;
    }
    const AdtsFraming framing = adts_framing(packet, log);
    if (framing == AdtsFraming::too_large) return nullptr;
    const size_t header = framing == AdtsFraming::add_header ? 7 : 0;
    HostObject payload(ao2_alloc(packet.size() + 7, nullptr));
    if (!payload) return nullptr;
    auto* bytes = static_cast<uint8_t*>(payload.get());
    if (header &&
        zarn_audio_create_adts_header(bytes, config_->bytes.data(), config_->size, packet.size()) != 0) {
        log.at().error("Could not make an ADTS header for %zu bytes\n", packet.size());
        return nullptr;
    }
    if (!packet.empty()) std::memcpy(bytes + header, packet.data(), packet.size());
    FramePtr frame(zarn_frame_alloc(nullptr, ZARN_FRAME_AUDIO));
    if (!frame) return nullptr;
    if (zarn_frame_set_data(frame.get(), ZARN_FRAME_SLOT_PAYLOAD, payload.get(), packet.size() + header,
                            ZARN_FRAME_DATA_AO2) != 0)
        return nullptr;
    payload.release();
    attach_config(frame.get());
    return frame;
}

FramePtr AudioFrames::transcode(std::span<const uint8_t> packet, int64_t time_us, AudioTimes& audio,
                                const char* objid, LogLines& log, bool& keep_silent) {
    keep_silent = false;
    const AVCodecParameters& par = *stream_.codecpar;
    if (!decoder_) {
        log.at().debug(4, "Creating audio decoder for %s/%d/%d\n", avcodec_get_name(par.codec_id),
                       sample_rate(), channels());
        decoder_.reset(zarn_audio_decoder_create(objid, par.codec_id, sample_rate(), channels(), 128));
        if (!decoder_) return nullptr;
    }
    FramePtr frame(zarn_frame_alloc(objid, ZARN_FRAME_AUDIO));
    if (!frame) return nullptr;
    zarn_frame_set_data(frame.get(), ZARN_FRAME_SLOT_PAYLOAD, const_cast<uint8_t*>(packet.data()),
                        packet.size(), ZARN_FRAME_DATA_BORROWED);
    int rc = zarn_audio_decoder_decode(decoder_.get(), frame.get());
    if (rc < 0) {
        if (rc != AVERROR(EAGAIN)) log.at().warning("Decode audio frame failed\n");
        return nullptr;
    }
    const auto* decoded =
        static_cast<const AVFrame*>(zarn_frame_get_data(frame.get(), ZARN_FRAME_SLOT_DECODED, nullptr));
    if (!decoded) {
        log.at().error("No decoded frame\n");
        return nullptr;
    }
    if (!encoder_) {
        // MPEG-TS audio can read 0 Hz / 0 channels without stream information: the decoder's output tells.
        const int rate = sample_rate() ? sample_rate() : decoded->sample_rate;
        const int count = channels() ? channels() : decoded->ch_layout.nb_channels;
        log.at().debug(4, "Creating audio encoder for aac/%d/%d\n", rate, count);
        encoder_.reset(zarn_audio_encoder_create(objid, rate, count));
        if (!encoder_) return nullptr;
    }
    zarn_frame_set_pts_usec(frame.get(), encoder_input_time(audio, time_us));
    zarn_frame_set_data(frame.get(), ZARN_FRAME_SLOT_PAYLOAD, nullptr, 0, ZARN_FRAME_DATA_BORROWED);
    rc = zarn_audio_encoder_encode(encoder_.get(), frame.get());
    if (rc < 0) {
        keep_silent = true;
        if (rc != AVERROR(EAGAIN)) log.at().warning("Encode audio frame failed\n");
        return nullptr;
    }
    encoder_output_taken(audio);
    if (!zarn_frame_get_data(frame.get(), ZARN_FRAME_SLOT_PAYLOAD, nullptr)) {
        log.at().error("Oups, encoded data not found\n");
        return nullptr;
    }
    return frame;
}

void AudioFrames::publish_stats(zarn_frame* frame, const char* objid) {
    if (probing_ || stats_done_) return;
    const std::string codec =
        audio_codec_text(avcodec_get_name(stream_.codecpar->codec_id), sample_rate(), channels());
    zarn_stats_insert_strings(objid, "STAT_AUDIO_CODEC", codec.c_str(), nullptr);
    size_t size = 0;
    const void* config = zarn_frame_get_data(frame, ZARN_FRAME_SLOT_CONFIG, &size);
    if (!config || size == 0) return;
    std::string text(4 * size + 8, '\0');
    zarn_base64encode(text.data(), static_cast<const unsigned char*>(config), static_cast<int>(size),
                      static_cast<int>(text.size()));
    zarn_stats_insert_strings(objid, "STAT_AUDIO_CODEC_CONFIG", text.c_str(), nullptr);
    stats_done_ = true;
}

FramePtr AudioFrames::build(std::span<const uint8_t> packet, int64_t time_us, AudioTimes& audio,
                            CameraShared& state, LogLines& log) {
    if (route_ == AudioRoute::none) return nullptr;
    FramePtr head;
    zarn_frame* tail = nullptr;

    learn_lengths(log);
    if (lengths_.known()) {
        if (decoder_) {
            const int samples = zarn_audio_decoder_get_num_out_samples(decoder_.get());
            if (auto lengths =
                    frame_lengths(samples, sample_rate(), {stream_.time_base.num, stream_.time_base.den}))
                lengths_.src_us = lengths->src_us, lengths_.src_tb = lengths->src_tb;
        }
        const GapInput gap{time_us, is_rtsp_, probing_, state.verbose_on(), objid_number(state.objid)};
        for (const int64_t silent_time : measure_gap(audio, lengths_, gap, log)) {
            FramePtr silent(zarn_audio_get_silent_frame(sample_rate(), channels()));
            if (!silent) break;
            zarn_frame_set_objid(silent.get(), state.objid);
            zarn_frame_set_pts_usec(silent.get(), silent_time);
            dress_silent(silent.get());
            append(head, tail, std::move(silent));
            silent_frame_made(audio, lengths_);
        }
    }

    FramePtr frame;
    if (route_ == AudioRoute::pass_through) {
        frame = pass_through(packet, log);
        if (!frame) return nullptr;
        zarn_frame_set_objid(frame.get(), state.objid);
        zarn_frame_set_pts_usec(frame.get(), time_us);
    } else {
        bool keep_silent = false;
        frame = transcode(packet, time_us, audio, state.objid, log, keep_silent);
        if (!frame) return keep_silent ? std::move(head) : nullptr;
    }
    publish_stats(frame.get(), state.objid);
    zarn_frame_set_codec(frame.get(), ZARN_CODEC_AAC);
    append(head, tail, std::move(frame));
    return head;
}

}  // namespace zarn::urlcam
