// Packet timing: every video and audio packet gets an absolute time in microseconds. RTSP packets follow
// their pts, anchored to the wall clock at the first packet and re-anchored when a drift lasts; other inputs
// take the arrival time. A guard keeps each stream's time increasing and gives up on streams whose time
// cannot be trusted. The clocks are parameters, so that any sequence of packets can be driven.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "audio_times.hpp"
#include "log_lines.hpp"
#include "time_math.hpp"

namespace zarn::urlcam {

enum class MediaKind { video, audio };

inline const char* media_name(MediaKind kind) noexcept {
    return kind == MediaKind::video ? "video" : "audio";
}

// Timing of one stream of the input.
struct StreamTimes {
    int64_t origin = 0;      // wall-clock time of pts 0 (us)
    int64_t abs = 0;         // time computed for the current packet
    int64_t last = 0;        // time of the previous accepted packet
    int64_t skew = 0;        // last measured difference between arrival and computed time
    int64_t skew_since = 0;  // wall-clock time a lasting skew was first seen, 0 for none
    int32_t backward = 0;    // consecutive packets whose time did not increase
};

// One slot per stream of the input. Streams can appear after the input was opened (a transport stream's new
// programme), so a packet of any index gets a slot, up to a bound no real input reaches.
class StreamTimingTable {
  public:
    static constexpr size_t kMaxStreams = 4096;

    explicit StreamTimingTable(size_t stream_count = 0);

    // The slot of a stream, created on first use; null for an index outside [0, kMaxStreams).
    StreamTimes* slot(int index);
    const StreamTimes* find(int index) const;
    size_t size() const noexcept { return slots_.size(); }

    bool origins_set() const noexcept { return origins_set_; }
    // The first packet's arrival becomes every stream's origin, also of streams that appear later.
    void set_origins(int64_t arrival_us);

  private:
    std::vector<StreamTimes> slots_;
    bool origins_set_ = false;
    int64_t first_arrival_ = 0;
};

// One packet as the timing sees it.
struct TimedPacket {
    int stream_index = 0;
    MediaKind kind = MediaKind::video;
    int64_t pts = AV_NOPTS_VALUE;  // raw pts in the stream's time base
    TimeBase time_base;
};

// The wall clock read twice for a packet: when it arrived, and again just after ("now").
struct WallClock {
    int64_t arrival_us = 0;
    int64_t now_us = 0;
};

enum class Verdict {
    use,       // the packet goes on with its time
    skip,      // the packet is dropped, the loop goes on
    end_loop,  // the loop ends
};

// Computes abs for the packet's stream: the wall clock for inputs that are not RTSP, else origin + pts with
// the skew rules. A pts that is missing or cannot be represented in microseconds counts as none.
Verdict calculate_abs_pts(StreamTimingTable& table, const TimedPacket& packet, const WallClock& clock,
                          bool is_rtsp, AudioTimes& audio, bool verbose, LogLines& log);

// Keeps the stream's time increasing and drops audio far from the previous audio time.
Verdict time_guard(StreamTimingTable& table, int stream_index, MediaKind kind, AudioTimes& audio,
                   LogLines& log);

// The whole timing of a packet: calculate_abs_pts, then the guard; and the time the frame is handed over
// with.
class PacketClock {
  public:
    PacketClock(size_t stream_count, bool is_rtsp, bool follow_rtp_time)
        : table_(stream_count), is_rtsp_(is_rtsp), follow_rtp_time_(follow_rtp_time) {}

    struct Result {
        Verdict verdict = Verdict::use;
        int64_t abs_us = 0;      // the packet's absolute time after the guard
        int64_t handoff_us = 0;  // the frame's time: abs for RTSP following RTP time, else the arrival
    };
    Result on_packet(const TimedPacket& packet, const WallClock& clock, AudioTimes& audio, bool verbose,
                     LogLines& log);

    const StreamTimingTable& table() const noexcept { return table_; }
    bool follow_rtp_time() const noexcept { return follow_rtp_time_; }

  private:
    StreamTimingTable table_;
    bool is_rtsp_;
    bool follow_rtp_time_;
};

// Ends the loop when no key frame was handed over for its limit (30 s unless the host says otherwise).
// Measured on the monotonic clock, so that a step of the wall clock neither ends a healthy stream nor hides
// a stalled one. Only video frames count.
class KeyFrameWatchdog {
  public:
    static constexpr int64_t kLimitUs = 30 * kMicrosPerSecond;

    explicit KeyFrameWatchdog(int64_t start_monotonic_us, int64_t limit_us = kLimitUs)
        : last_key_us_(start_monotonic_us), limit_us_(limit_us) {}

    void frame_handed_over(MediaKind kind, bool key, int64_t monotonic_us) noexcept {
        if (kind == MediaKind::video && key) last_key_us_ = monotonic_us;
    }
    // True (with the ERROR line) when the loop is to end.
    bool expired(int64_t monotonic_us, LogLines& log) const;

  private:
    int64_t last_key_us_;
    int64_t limit_us_;
};

}  // namespace zarn::urlcam
