// latest.jpg: a key frame as a JPEG picture (MJPEG frames as they are; H.264/H.265 decoded and coded again),
// written beside the segments and replaced atomically.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "zarn/codec.h"

namespace zarn::recorder {

class Snapshot {
  public:
    Snapshot(std::string objid, std::string path);
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // Writes the picture of a key frame. false when it could not be made (a decoder that needs more input
    // first, a broken frame, a file error).
    bool take(int codec, std::span<const uint8_t> payload, std::span<const uint8_t> config);

  private:
    bool write_file(std::span<const uint8_t> jpeg);

    std::string objid_;
    std::string path_;
    int decoder_codec_ = -1;
    zarn_video_decoder* decoder_ = nullptr;
    zarn_video_encoder* encoder_ = nullptr;
    int encoder_width_ = 0;
    int encoder_height_ = 0;
};

}  // namespace zarn::recorder
