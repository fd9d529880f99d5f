// The URL camera's stream state, as the loop will hold it beside its FFmpeg and host handles: what one loop
// run decides with (all on the loop thread), and the statistics block that url_stats reads from another host
// thread while the loop writes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "aac_config.hpp"
#include "access_unit.hpp"
#include "audio_path.hpp"
#include "stream_selection.hpp"
#include "stream_timing.hpp"
#include "url_config.hpp"
#include "zarn/device.h"

namespace zarn::urlcam {

// Packets lost and interarrival jitter of the RTP streams: slot 1 audio lost, 2 video lost, 3 audio jitter
// (ms), 4 video jitter (ms). Zero for inputs that are not RTSP.
class StreamStatistics {
  public:
    void set_video(int64_t lost, double jitter_ms) noexcept {
        video_lost_.store(lost, std::memory_order_relaxed);
        video_jitter_ms_.store(jitter_ms, std::memory_order_relaxed);
    }
    void set_audio(int64_t lost, double jitter_ms) noexcept {
        audio_lost_.store(lost, std::memory_order_relaxed);
        audio_jitter_ms_.store(jitter_ms, std::memory_order_relaxed);
    }
    zarn_device_stats snapshot() const noexcept {
        zarn_device_stats block{};
        block.slot[0].i = audio_lost_.load(std::memory_order_relaxed);
        block.slot[1].i = video_lost_.load(std::memory_order_relaxed);
        block.slot[2].d = audio_jitter_ms_.load(std::memory_order_relaxed);
        block.slot[3].d = video_jitter_ms_.load(std::memory_order_relaxed);
        return block;
    }

  private:
    std::atomic<int64_t> audio_lost_{0};
    std::atomic<int64_t> video_lost_{0};
    std::atomic<double> audio_jitter_ms_{0.0};
    std::atomic<double> video_jitter_ms_{0.0};
};

// One loop run: created once the streams are chosen, dropped when the loop ends.
struct StreamRun {
    StreamRun(const OpenConfig& config, const StreamChoice& chosen, size_t stream_count,
              int64_t opened_monotonic_us, LogLines& log)
        : choice(chosen),
          clock(stream_count, config.is_rtsp,
                follow_rtp_time(config.follow_rtp_time, chosen.audio_index >= 0, log)),
          watchdog(opened_monotonic_us) {}

    StreamChoice choice;
    PacketClock clock;                          // absolute times and the guard
    KeyFrameWatchdog watchdog;                  // ends a run without key frames
    AudioTimes audio;                           // shared by the guard and the audio path
    FrameLengths audio_lengths;                 // known after the first audio packet (AAC) or decoded frame
    std::optional<AccessUnitNormaliser> video;  // H.264/H.265 access units and their parameter sets
    std::optional<StoredAsc> audio_config;  // AudioSpecificConfig, from the stream or the first ADTS header
    int adts_sample_rate = 0;               // from the first ADTS header, restored into a stream reading 0
    int adts_channels = 0;
    int64_t last_audio_pts = AV_NOPTS_VALUE;  // raw pts of the previous packet of each stream (trace lines)
    int64_t last_video_pts = AV_NOPTS_VALUE;
    // RTSP: a sender report reached the video stream (FFmpeg attaches its reference time to the packets
    // that follow the first one); the only RTP receiver state the public API shows.
    bool video_sender_report = false;
    bool audio_stats_done = false;
    bool video_codec_stats_done = false;
    bool video_config_stats_done = false;
    bool input_changed = false;  // the picture size changed: the run ends with AVERROR_INPUT_CHANGED
};

}  // namespace zarn::urlcam
