// Host audio frames, always AAC: AAC packets pass with an ADTS header, other codecs go through the host's
// decoder and AAC encoder; on RTSP, silent frames fill the gaps between packets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "aac_config.hpp"
#include "audio_path.hpp"
#include "video_frames.hpp"
#include "zarn/codec.h"
#include "zarn/cxx/media.hpp"

struct AVStream;

namespace zarn::urlcam {

class AudioFrames {
  public:
    AudioFrames(AVStream& stream, bool is_rtsp, bool probing, LogLines& log);

    // Learns the AAC configuration from the first ADTS header when the stream gave none, and restores the
    // sample rate of a stream that reads 0. false: the loop ends.
    bool prepare(std::span<const uint8_t> packet, bool verbose, unsigned long long objid, LogLines& log);

    // The chain of frames for one packet (silent frames first), or null.
    FramePtr build(std::span<const uint8_t> packet, int64_t time_us, AudioTimes& audio, CameraShared& state,
                   LogLines& log);

    bool used() const noexcept { return route_ != AudioRoute::none; }

  private:
    int sample_rate() const noexcept;
    int channels() const noexcept;
    void attach_config(zarn_frame* frame);
    // A silent frame of a pass-through stream stands in for the stream's own frames: it gets the stream's
    // configuration in slot 2 and an ADTS header made from it, as theirs, so that a gap is no change of audio
    // format for the frames' receivers (a recorder would start a new segment at it).
    void dress_silent(zarn_frame* silent);
    void learn_lengths(LogLines& log);
    // The packet's own AAC frame, or null (dropped).
    FramePtr pass_through(std::span<const uint8_t> packet, LogLines& log);
    // An AAC frame out of the encoder, or null (gathering, or dropped). `keep_silent`: the silent frames made
    // for the packet still go (the encoder only failed or gathers).
    FramePtr transcode(std::span<const uint8_t> packet, int64_t time_us, AudioTimes& audio, const char* objid,
                       LogLines& log, bool& keep_silent);
    void publish_stats(zarn_frame* frame, const char* objid);

    AVStream& stream_;
    AudioRoute route_;
    bool is_rtsp_;
    bool probing_;
    std::optional<StoredAsc> config_;
    HostObject host_config_;
    FrameLengths lengths_;
    int adts_sample_rate_ = 0;
    int adts_channels_ = 0;
    zarn::cxx::AudioDecoder decoder_;
    zarn::cxx::AudioEncoder encoder_;
    bool stats_done_ = false;
};

}  // namespace zarn::urlcam
