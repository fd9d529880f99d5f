// One recording segment: a file written through libavformat as "<name>.part" and renamed to its final name
// when closed, with the KLV records of its frames in "<name>.jsonl" beside it.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "media_probe.hpp"
#include "zarn/cxx/ffmpeg.hpp"

namespace zarn::recorder {

struct VideoFormat {
    int codec = -1;               // host codec code
    std::vector<uint8_t> config;  // parameter sets (Annex B) put back before each key frame
    PictureSize size;
    bool operator==(const VideoFormat&) const = default;
};

struct AudioFormat {
    std::vector<uint8_t> config;  // AudioSpecificConfig
    AacConfig aac;
};

class Segment {
  public:
    // Opens "<dir>/<stem><ext>.part" for a stream starting at start_usec (absolute µs). audio may be null.
    // Throws std::runtime_error when the file or the muxer cannot be set up.
    Segment(const std::string& dir, const std::string& stem, int64_t start_usec, const VideoFormat& video,
            const AudioFormat* audio);
    ~Segment();  // closes (see close)
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // A video access unit (no parameter sets of its own) at an absolute time. false on a write failure.
    bool write_video(std::span<const uint8_t> payload, int64_t pts_usec, bool key);
    // An AAC payload (ADTS-framed, or one raw frame) at an absolute time; frames before the segment's
    // start or not after the last one are left out.
    bool write_audio(std::span<const uint8_t> payload, int64_t pts_usec);
    // One line per record of a JSON array text, with the frame's own time and its offset in the segment
    // (from the time it is recorded at). Text that is no JSON array is written as one record (a string),
    // never as broken JSON.
    void write_klv(const std::string& records, int64_t frame_usec, int64_t recorded_usec);
    // Writes the trailer and renames the file to its final name. A segment without a packet, or one whose
    // writing failed before a readable picture reached the disk, is removed with its records. Returns the
    // final path, or "" when nothing was kept.
    std::string close();
    // The first write error (an FFmpeg code), 0 for none; the writes after it are refused.
    int error() const { return error_; }
    std::string error_text() const;

    bool has_audio() const { return audio_ != nullptr; }
    int64_t start_usec() const { return start_usec_; }
    static const char* extension(int codec);

  private:
    static bool readable(const std::string& path);
    bool write_packet(AVStream* st, std::span<const uint8_t> data, int64_t pts_usec, bool key,
                      int64_t& last_pts, bool bump);

    std::string final_path_;
    std::string part_path_;
    std::string klv_path_;
    int64_t start_usec_ = 0;
    bool annexb_ = false;  // parameter sets go in-band (MPEG-TS)
    bool matroska_ = false;
    VideoFormat video_format_;
    int aac_rate_ = 0;
    struct OutputClose {
        void operator()(AVFormatContext* c) const noexcept;
    };
    std::unique_ptr<AVFormatContext, OutputClose> ctx_;
    AVStream* video_ = nullptr;
    AVStream* audio_ = nullptr;
    int64_t last_video_ = INT64_MIN;
    int64_t last_audio_ = INT64_MIN;
    long long packets_ = 0;
    int error_ = 0;
    bool closed_ = false;
    std::ofstream klv_;
    uintmax_t klv_written_ = 0;  // bytes of whole lines in the records file
    bool klv_failed_ = false;
    zarn::cxx::AvPacket pkt_;
    std::vector<uint8_t> buffer_;
};

}  // namespace zarn::recorder
