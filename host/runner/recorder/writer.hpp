// The writer side of a recorder: segments, cut rules, KLV lines, latest.jpg, retention and statistics. Runs
// on the recorder's writer thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder.hpp"
#include "retimer.hpp"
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
    void open_segment(const VideoFormat& format, int64_t start);
    void close_segment();
    void segment_failed();
    void prune();
    // The closed segments, oldest first (empty files are none).
    std::vector<std::filesystem::path> segments() const;
    void remove_segment(const std::filesystem::path& path);
    // Keeps the free-space floor, removing the oldest segments; false when recording must wait for room.
    bool room();
    void stopped(const std::string& why);
    void resumed();
    void snapshot(const Item& item);
    void begin_period(const Item& item);
    void statistics(const Item& item);
    // Frames lost to the recording: dropped on a full queue, or not taken by the disk.
    long long drops() const { return counters_.drops.load() + counters_.unwritten.load(); }
    std::string stem_for(int64_t usec, const char* ext) const;

    std::string objid_;
    Settings settings_;
    Counters& counters_;
    std::shared_ptr<const DiskSpace> space_;
    std::unique_ptr<Segment> segment_;
    VideoFormat format_;                // of the open segment
    std::optional<VideoFormat> last_;   // the stream's current video format
    std::optional<AudioFormat> audio_;  // the stream's current audio format
    bool audio_changed_ = false;        // the open segment lacks the current audio format
    Snapshot snapshot_;
    std::optional<int64_t> last_snapshot_;
    Retimer video_times_;
    Retimer audio_times_;
    bool stopped_ = false;  // recording stopped for want of space or a failing disk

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
