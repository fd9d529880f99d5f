// The URL camera's stream state, as the loop holds it beside its FFmpeg and host handles: what one loop run
// decides with (all on the loop thread), and the statistics block that url_stats reads from another host
// thread.
#pragma once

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

// Packets lost and interarrival jitter of the RTP streams (slot 1 audio lost, 2 video lost, 3 audio jitter in
// ms, 4 video jitter in ms). FFmpeg's public API exposes no RTP receiver state, so all four stay 0; url_stats
// reads the block from another host thread.
class StreamStatistics {
  public:
    zarn_device_stats snapshot() const noexcept { return zarn_device_stats{}; }
};

// One loop run: created once the streams are chosen, dropped when the loop ends.
struct StreamRun {
    StreamRun(const OpenConfig& config, const StreamChoice& chosen, size_t stream_count,
              int64_t opened_monotonic_us, LogLines& log,
              int64_t key_frame_limit_us = KeyFrameWatchdog::kLimitUs)
        : choice(chosen),
          clock(stream_count, config.is_rtsp,
                follow_rtp_time(config.follow_rtp_time, chosen.audio_index >= 0, log)),
          watchdog(opened_monotonic_us, key_frame_limit_us) {}

    StreamChoice choice;
    PacketClock clock;          // absolute times and the guard
    KeyFrameWatchdog watchdog;  // ends a run without key frames
    AudioTimes audio;           // shared by the guard and the audio path
    // Raw pts of the previous packet of each stream (trace lines): 0 before the first one, so that the first
    // line's increment is its own pts.
    int64_t last_audio_pts = 0;
    int64_t last_video_pts = 0;
    // RTSP: a sender report reached the video stream (FFmpeg attaches its reference time to the packets
    // that follow the first one); the only RTP receiver state the public API shows.
    bool video_sender_report = false;
};

}  // namespace zarn::urlcam
