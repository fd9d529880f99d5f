// Decisions of the audio path: which route a source takes to AAC, the frame durations it is measured with,
// the gaps between packets and the silent frames that fill them, and the time an encoded AAC frame carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio_times.hpp"
#include "log_lines.hpp"
#include "time_math.hpp"

namespace zarn::urlcam {

enum class AudioRoute {
    none,          // codec unknown to FFmpeg: the packets are not used
    pass_through,  // AAC: framed with ADTS and handed over
    transcode,     // anything else: decoded and encoded to AAC by the host's codecs
};
AudioRoute audio_route(int av_codec_id) noexcept;

inline constexpr int64_t kAacFrameSamples = 1024;
// Silent frames go in this far apart, ending this far before the time they fill up to.
inline constexpr int64_t kSilentFrameSpacingUs = 256;

struct FrameLengths {
    int64_t src_us = 0;  // one source frame, microseconds
    int64_t src_tb = 0;  // one source frame, in the stream's time base
    int64_t aac_us = 0;  // 1024 samples, microseconds
    bool known() const noexcept { return src_us != 0; }
};

// Source frames of `samples` samples (1024 for AAC) at `sample_rate`, rounded up; none while the rate or the
// sample count is unknown.
std::optional<FrameLengths> frame_lengths(int64_t samples, int sample_rate, TimeBase stream_tb);

// The NOTICE written when the lengths become known.
void log_frame_lengths(const char* codec_name, int sample_rate, int channels, const FrameLengths& lengths,
                       LogLines& log);

struct GapInput {
    int64_t time_us = 0;  // hand-off time of the packet
    bool is_rtsp = false;
    bool probing = false;
    bool verbose = false;
    unsigned long long objid = 0;
};

// Measures the gap since the previous audio packet and returns the times of the silent frames that fill it
// (oldest first); the caller makes them in order and calls silent_frame_made for each one it could make.
std::vector<int64_t> measure_gap(AudioTimes& audio, const FrameLengths& lengths, const GapInput& in,
                                 LogLines& log);
inline void silent_frame_made(AudioTimes& audio, const FrameLengths& lengths) noexcept {
    audio.lost_audio_us -= lengths.aac_us;
}

// The time a transcoded packet enters the encoder with: the time of the first packet whose samples the
// encoder still holds.
inline int64_t encoder_input_time(AudioTimes& audio, int64_t packet_time) noexcept {
    if (audio.encoder_pts == 0) audio.encoder_pts = packet_time;
    return audio.encoder_pts;
}
// An AAC frame came out: the next one starts with the next packet.
inline void encoder_output_taken(AudioTimes& audio) noexcept {
    audio.encoder_pts = 0;
}

// STAT_AUDIO_CODEC: "codec/rate/channels", at most 63 characters.
std::string audio_codec_text(const char* codec_name, int sample_rate, int channels);

}  // namespace zarn::urlcam
