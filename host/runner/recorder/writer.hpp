// The writer side of a recorder: segments, cut rules, KLV lines, latest.jpg, retention and statistics. Runs
// on the recorder's writer thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "recorder.hpp"
#include "segment.hpp"
#include "snapshot.hpp"

namespace zarn::recorder {

class Writer {
  public:
    Writer(std::string objid, const Settings& settings, Counters& counters);
    ~Writer();

    void write(const Item& item);
    // Closes the open segment (end of recording).
    void finish();

  private:
    void recover();
    void video(const Item& item);
    void audio(const Item& item);
    void open_segment(const Item& item, const VideoFormat& format);
    void close_segment();
    void prune();
    void snapshot(const Item& item);
    void statistics(const Item& item);
    std::string stem_for(int64_t usec, const char* ext) const;

    std::string objid_;
    Settings settings_;
    Counters& counters_;
    std::unique_ptr<Segment> segment_;
    VideoFormat format_;                // of the open segment
    std::optional<VideoFormat> last_;   // the stream's current video format
    std::optional<AudioFormat> audio_;  // the stream's current audio format
    bool audio_changed_ = false;        // the open segment lacks the current audio format
    Snapshot snapshot_;
    std::optional<int64_t> last_snapshot_;

    struct Period {
        int64_t start = 0;
        bool started = false;
        long long video_frames = 0;
        long long key_frames = 0;
        int64_t first_key = 0;
        int64_t last_key = 0;
        long long audio_frames = 0;
        long long bytes = 0;
        long long drops_at_start = 0;
        long long max_lag_ms = 0;
    } period_;
};

}  // namespace zarn::recorder
