#include "audio_path.hpp"

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace zarn::urlcam {

namespace {
constexpr int64_t kMaxGapUs = 30000000;
}  // namespace

AudioRoute audio_route(int av_codec_id) noexcept {
    if (av_codec_id == AV_CODEC_ID_NONE) return AudioRoute::none;
    return av_codec_id == AV_CODEC_ID_AAC ? AudioRoute::pass_through : AudioRoute::transcode;
}

std::optional<FrameLengths> frame_lengths(int64_t samples, int sample_rate, TimeBase stream_tb) {
    if (samples <= 0) return std::nullopt;
    const auto src_us = samples_to(samples, sample_rate, TimeBase{1, 1000000});
    const auto src_tb = samples_to(samples, sample_rate, stream_tb);
    const auto aac_us = samples_to(kAacFrameSamples, sample_rate, TimeBase{1, 1000000});
    if (!src_us || !src_tb || !aac_us) return std::nullopt;
    return FrameLengths{*src_us, *src_tb, *aac_us};
}

void log_frame_lengths(const char* codec_name, int sample_rate, int channels, const FrameLengths& lengths,
                       LogLines& log) {
    log.at().notice("Audio codec: %s, rate: %d, channels: %d, frame len: %ldus (%ld), aac frame len: %ldus\n",
                    codec_name ? codec_name : "(null)", sample_rate, channels,
                    static_cast<long>(lengths.src_us), static_cast<long>(lengths.src_tb),
                    static_cast<long>(lengths.aac_us));
}

std::vector<int64_t> measure_gap(AudioTimes& audio, const FrameLengths& lengths, const GapInput& in,
                                 LogLines& log) {
    std::vector<int64_t> silent;
    if (!lengths.known() || lengths.aac_us <= 0) return silent;
    if (audio.last_audio_time == 0) {
        audio.last_audio_time = in.time_us;
    } else {
        const int64_t diff = saturating_sub(in.time_us, audio.last_audio_time);
        audio.lost_audio_us = saturating_add(audio.lost_audio_us, saturating_sub(diff, lengths.src_us));
        if (in.verbose) {
            log.at().verbose(
                "[%08llx] diff between audio frames: %ldus, can be lost: \033[33m%ldus\033[0m, src frame "
                "len: "
                "%ldus, threshold: %ldus\n\n",
                in.objid, static_cast<long>(diff), static_cast<long>(audio.lost_audio_us),
                static_cast<long>(lengths.src_us), static_cast<long>(lengths.aac_us));
        }
        audio.last_audio_time = in.time_us;
        if (audio.lost_audio_us < -lengths.src_us) audio.lost_audio_us = 0;
    }
    if (audio.lost_audio_us < lengths.aac_us || !in.is_rtsp || in.probing) return silent;

    // The time guard skips audio further than 30 s from the previous packet, so a longer gap never reaches
    // here from the loop; the bound keeps a caller's wild times from asking for unbounded silence.
    const int64_t missed = std::min(audio.lost_audio_us, kMaxGapUs) / lengths.aac_us;
    log.at().debug(4, "Missed audio frames: %d\n", static_cast<int>(missed));
    const int64_t reference = audio.encoder_pts != 0 ? audio.encoder_pts : in.time_us;
    silent.reserve(static_cast<size_t>(missed));
    for (int64_t k = missed; k >= 1; --k)
        silent.push_back(saturating_sub(reference, k * kSilentFrameSpacingUs));
    return silent;
}

std::string audio_codec_text(const char* codec_name, int sample_rate, int channels) {
    char text[64];
    std::snprintf(text, sizeof text, "%s/%d/%d", codec_name ? codec_name : "(null)", sample_rate, channels);
    return text;
}

}  // namespace zarn::urlcam
