#include "stream_selection.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
}

namespace zarn::urlcam {

namespace {

const char* text(const char* value) {
    return value ? value : "(null)";
}

std::optional<VideoCodec> known_video(int codec_id) {
    switch (codec_id) {
        case AV_CODEC_ID_H264:
            return VideoCodec::h264;
        case AV_CODEC_ID_HEVC:
            return VideoCodec::h265;
        case AV_CODEC_ID_MJPEG:
            return VideoCodec::mjpeg;
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<StreamChoice> select_streams(std::span<const StreamDesc> streams, bool audio_enabled,
                                           LogLines& log) {
    StreamChoice choice;
    const void* video_handle = nullptr;
    const void* audio_handle = nullptr;
    for (size_t i = 0; i < streams.size(); ++i) {
        const StreamDesc& s = streams[i];
        log.at().debug(8, "Got %s stream: %s\n", text(s.media_type_name), text(s.codec_name));
        if (s.media_type == AVMEDIA_TYPE_VIDEO) {
            if (choice.video_index >= 0) continue;
            if (const auto codec = known_video(s.codec_id)) {
                choice.video_index = static_cast<int>(i);
                choice.video_codec = *codec;
                video_handle = s.handle;
            } else {
                log.at().notice("Skipping incompatible video codec: %s\n", text(s.codec_name));
            }
        } else if (s.media_type == AVMEDIA_TYPE_AUDIO && audio_enabled && choice.audio_index < 0) {
            choice.audio_index = static_cast<int>(i);
            audio_handle = s.handle;
        }
    }
    if (choice.video_index < 0) {
        log.at().error("We did not find any known video stream\n");
        return std::nullopt;
    }
    log.at().debug(8, "Found video stream: %p, audio_stream: %p\n", video_handle, audio_handle);
    return choice;
}

PictureSize starting_size(PictureSize codec_parameters, const SharedBytes& parameter_sets,
                          const PictureSizeReader& read_size) {
    if (codec_parameters.width != 0 || codec_parameters.height != 0) return codec_parameters;
    PictureSize read;
    if (parameter_sets && read_size && read_size(*parameter_sets, read)) return read;
    return codec_parameters;
}

bool follow_rtp_time(bool configured, bool has_audio_stream, LogLines& log) {
    if (has_audio_stream && !configured) {
        log.at().warning("Enable following RTP time, because we need to sync a/v\n");
        return true;
    }
    return configured;
}

AudioStart audio_start(bool has_audio_stream, bool audio_codec_known, bool probing, LogLines& log) {
    AudioStart start;
    if (!has_audio_stream) {
        if (!probing) {
            start.audio_codec_stat = "none";
            start.audio_stats_done = true;
        }
        return start;
    }
    if (!audio_codec_known) {
        if (!probing) {
            start.audio_codec_stat = "unknown";
            start.audio_stats_done = true;
        }
        log.at().error("We could not understand audio codec from device. Audio will be disabled\n");
        if (probing) start.probe_audio_done = true;
    }
    return start;
}

}  // namespace zarn::urlcam
