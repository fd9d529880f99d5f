// A camera's recorder. The device's thread hands each frame to push(), which copies what recording needs into
// a bounded queue and keeps no reference to the frame; one writer thread turns the queue into segments
// under the recordings folder, the KLV records beside them, latest.jpg and a statistics line a minute.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "disk_space.hpp"
#include "zarn/frame.h"

namespace zarn::recorder {

struct Settings {
    std::string dir;                     // <data_dir>/recordings/<objid>
    int keep = 60;                       // newest segments kept; 0: all
    int64_t segment_usec = 60'000'000;   // a segment ends at the first key frame after this much stream time
    int64_t snapshot_usec = 10'000'000;  // latest.jpg at most this often (stream time)
    int64_t stats_usec = 60'000'000;     // one statistics line per this much stream time
    size_t max_frames = 1024;            // queue bounds
    size_t max_bytes = 64u << 20;
    FreeFloor min_free;                      // the oldest segments go before the disk has less room than this
    std::shared_ptr<const DiskSpace> space;  // null: the operating system's
};

// What push() copied out of a frame.
struct Item {
    int kind = 0;
    int codec = -1;
    int64_t pts = 0;
    bool key = false;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> config;
    std::string analytics;
    std::chrono::steady_clock::time_point queued;
    size_t bytes() const { return payload.size() + config.size() + analytics.size(); }
};

// Counts the device's thread and the writer thread share.
struct Counters {
    std::atomic<long long> drops{0};      // frames dropped on a full queue
    std::atomic<long long> written{0};    // frames taken by the writer
    std::atomic<long long> segments{0};   // segments closed and kept
    std::atomic<long long> snapshots{0};  // latest.jpg written
    std::atomic<long long> unwritten{0};  // frames the writer could not store (a full or failing disk)
};

class Writer;

class Recorder {
  public:
    Recorder(std::string objid, Settings settings);
    ~Recorder();  // writes what is queued, closes the segment, joins the writer
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Starts the writer thread (frames pushed before wait in the queue).
    void start();
    // Copies a frame and the frames chained to it (borrowed; nothing is kept). Never blocks on the writer.
    void push(const zarn_frame* frame);
    // Waits until every frame pushed so far is written (tests and shutdown).
    void flush();

    const Counters& counters() const { return counters_; }

  private:
    void push_one(const zarn_frame* frame);
    void run();

    std::string objid_;
    Settings settings_;
    std::unique_ptr<Writer> writer_;  // used by the writer thread only

    std::mutex mutex_;  // guards queue_, queued_bytes_, dropping_, stop_, busy_
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::deque<Item> queue_;
    size_t queued_bytes_ = 0;
    bool dropping_ = false;  // the queue overflowed: frames are dropped until the next video key frame
    bool stop_ = false;
    bool busy_ = false;
    std::thread thread_;

    Counters counters_;
};

}  // namespace zarn::recorder
