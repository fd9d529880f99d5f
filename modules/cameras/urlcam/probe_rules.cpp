/*
 * Pure rules for probing a stream: snapshot widths, codec names and host codec numbers, and
 * ProbeGate, which decides for each frame whether to decode it and when probing can stop.
 */
#include "probe_rules.hpp"

#include <cstring>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace zarn::urlcam {

int snapshot_width(int width, int height) noexcept {
    if (width <= 0 || height <= 0) return 0;
    // Keeps the aspect ratio at kSnapshotHeight and rounds up to a multiple of 32, so 100 becomes
    // 128. A non-positive size or a width over INT32_MAX gives 0.
    int64_t scaled = static_cast<int64_t>(width) * kSnapshotHeight / height;
    if (scaled % 32 != 0) scaled += 32 - scaled % 32;
    return scaled > INT32_MAX ? 0 : static_cast<int>(scaled);
}

std::string format_codec_name(const char* avcodec_name) {
    if (!avcodec_name) return {};
    // "mjpeg" is renamed "mjpg", and any name is cut to 15 characters.
    std::string name = std::strcmp(avcodec_name, "mjpeg") == 0 ? "mjpg" : avcodec_name;
    if (name.size() > 15) name.resize(15);
    return name;
}

std::optional<int> host_video_codec(int av_codec_id) noexcept {
    switch (av_codec_id) {
        case AV_CODEC_ID_H264:
            return 4;
        case AV_CODEC_ID_HEVC:
            return 7;
        case AV_CODEC_ID_MJPEG:
            return 0;
        default:
            return std::nullopt;
    }
}

ProbeGate::Step ProbeGate::on_frame(bool audio, int64_t now_s, const std::string& display_url,
                                    LogLines& log) {
    // The time limit is checked first, on every frame, including audio frames and frames after the
    // picture.
    if (now_s - start_s_ >= limit_s_) {
        log.at().warning("Stream timed out: %s\n", display_url.c_str());
        stop_ = true;
        return Step::timed_out;
    }
    // Only video frames before the first picture are decoded. stop_ is set once both the picture
    // and the audio are done.
    if (audio) {
        audio_done_ = true;
        if (have_picture_) stop_ = true;
        return Step::done;
    }
    if (have_picture_) {
        if (audio_done_) stop_ = true;
        return Step::done;
    }
    return Step::decode;
}

void ProbeGate::picture_decoded() noexcept {
    have_picture_ = true;
    // Without an audio stream, the first picture alone ends the probe.
    if (!has_audio_) audio_done_ = true;
    if (audio_done_) stop_ = true;
}

}  // namespace zarn::urlcam
