// Choosing the streams of an opened input and what the camera learns from them before reading packets: the
// video stream (H.264, H.265 or MJPEG, the first one), the audio stream (the first, when audio is enabled),
// the picture size when only the parameter sets tell it, and the audio statistics known at the start.
#pragma once

#include <optional>
#include <span>

#include "access_unit.hpp"
#include "log_lines.hpp"

namespace zarn::urlcam {

// One stream of the input as the selection sees it.
struct StreamDesc {
    int media_type = -1;                    // AVMediaType
    int codec_id = 0;                       // AVCodecID
    const char* media_type_name = nullptr;  // av_get_media_type_string
    const char* codec_name = nullptr;       // avcodec_get_name
    const void* handle = nullptr;           // the AVStream, for the trace line
};

struct StreamChoice {
    int video_index = -1;
    int audio_index = -1;
    VideoCodec video_codec = VideoCodec::h264;
};

// The chosen streams; none (after an ERROR) when no video stream of a known codec exists.
std::optional<StreamChoice> select_streams(std::span<const StreamDesc> streams, bool audio_enabled,
                                           LogLines& log);

// The picture size the stream starts with: the codec parameters', or, when they give 0x0 and parameter sets
// are known, the size read from them.
PictureSize starting_size(PictureSize codec_parameters, const SharedBytes& parameter_sets,
                          const PictureSizeReader& read_size);

// Whether frames take their RTP-derived time: as configured, but always with an audio stream, since audio and
// video are kept in step by it (WARNING when that overrides the configuration).
bool follow_rtp_time(bool configured, bool has_audio_stream, LogLines& log);

// Audio statistics and probe state known before the first packet.
struct AudioStart {
    const char* audio_codec_stat = nullptr;  // STAT_AUDIO_CODEC to publish now ("none", "unknown") or null
    bool audio_stats_done = false;
    bool probe_audio_done = false;
};
AudioStart audio_start(bool has_audio_stream, bool audio_codec_known, bool probing, LogLines& log);

}  // namespace zarn::urlcam
