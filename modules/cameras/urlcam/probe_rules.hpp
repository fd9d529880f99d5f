// The probe's rules: when it has seen enough (one picture and, if the source has audio, one audio frame) or
// waited too long, how the formats are named, and the size of the snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "log_lines.hpp"

namespace zarn::urlcam {

// Height of the probe's snapshot.
inline constexpr int kSnapshotHeight = 320;

// Width that keeps the picture's aspect at the snapshot height, rounded up to a multiple of 32; 0 for an
// unusable picture size.
int snapshot_width(int width, int height) noexcept;

// The codec name a stream-format entry shows ("mjpeg" is "mjpg"), cut to the entry's 15 characters.
std::string format_codec_name(const char* avcodec_name);

// Host codec code of a video codec the probe can decode (H.264 4, H.265 7, MJPEG 0).
std::optional<int> host_video_codec(int av_codec_id) noexcept;

// The deliver callback's decisions during a probe.
class ProbeGate {
  public:
    // `limit_s`: whole seconds after `start_s` at which the probe gives up.
    ProbeGate(int64_t start_s, bool has_audio_stream, int64_t limit_s = 10)
        : start_s_(start_s), has_audio_(has_audio_stream), limit_s_(limit_s) {}

    enum class Step {
        done,       // nothing more to do with this frame
        decode,     // decode the video frame, then call picture_decoded when it gave a picture
        timed_out,  // the limit passed: the probe fails with "Stream timed out" (WARNING logged)
    };
    Step on_frame(bool audio, int64_t now_s, const std::string& display_url, LogLines& log);
    void picture_decoded() noexcept;
    // The audio codec is unknown: no audio frame will come.
    void audio_unusable() noexcept { audio_done_ = true; }

    bool stop() const noexcept { return stop_; }
    bool have_picture() const noexcept { return have_picture_; }

  private:
    int64_t start_s_;
    bool has_audio_;
    int64_t limit_s_;
    bool audio_done_ = false;
    bool have_picture_ = false;
    bool stop_ = false;
};

}  // namespace zarn::urlcam
