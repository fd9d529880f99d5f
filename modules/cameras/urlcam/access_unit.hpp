// Normalising H.264 and H.265 access units before they become frames: leading delimiter and SEI units go,
// in-band parameter sets become (or are checked against) the stream's codec configuration, and a change of
// the coded picture size is detected. The packet is only read; the result is a view into it. Packets are
// Annex B byte streams: a length-prefixed stream (avcC/hvcC extradata) is converted before it gets here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>

#include "annexb.hpp"
#include "log_lines.hpp"

namespace zarn::urlcam {

enum class VideoCodec { h264, h265, mjpeg };

struct PictureSize {
    int width = 0;
    int height = 0;
    bool known() const noexcept { return width != 0 || height != 0; }
    bool operator==(const PictureSize&) const = default;
};

// Reads the coded picture size from parameter sets (the host's zarn_get_video_size); false when it cannot.
using PictureSizeReader = std::function<bool(std::span<const uint8_t> parameter_sets, PictureSize& size)>;

// Codec configuration shared with the frames that carry it: replacing it makes a new object, frames already
// handed over keep theirs.
using SharedBytes = std::shared_ptr<const Bytes>;

struct AccessUnit {
    enum class Kind {
        frame,         // `unit` is the access unit to assemble
        empty,         // nothing to hand over (a lone delimiter or SEI, parameter sets without a slice)
        size_changed,  // the in-band parameter sets describe another picture size: the stream must restart
    };
    Kind kind = Kind::empty;
    UnitView unit;
    SharedBytes config;           // the configuration the frame carries; null when none is known
    bool config_changed = false;  // config was found or replaced by this packet
    PictureSize new_size;         // for size_changed
};

class AccessUnitNormaliser {
  public:
    // `stream_config`: the stream's parameter sets (Annex B) from its description, or null; `stream_size`:
    // the picture size the stream was opened with (0x0 when unknown).
    AccessUnitNormaliser(VideoCodec codec, SharedBytes stream_config, PictureSize stream_size,
                         PictureSizeReader read_size);

    // `objid` is the object id as trace lines print it.
    AccessUnit normalise(std::span<const uint8_t> packet, bool verbose, unsigned long long objid,
                         LogLines& log);

    const SharedBytes& config() const noexcept { return config_; }
    PictureSize stream_size() const noexcept { return stream_size_; }

  private:
    AccessUnit h264(UnitView v, bool verbose, unsigned long long objid, LogLines& log);
    AccessUnit h265(UnitView v, bool verbose, unsigned long long objid, LogLines& log);
    // Parameter sets in front of the packet while no configuration is stored: a complete block is stored at
    // once; units of an incomplete one are collected until they make a configuration together.
    void learn_sets(Bytes block, const char* what, bool verbose, unsigned long long objid, LogLines& log,
                    AccessUnit& result);
    // Keeps the first parameter sets found in the stream.
    void store_found(Bytes block, const char* what, bool verbose, unsigned long long objid, LogLines& log,
                     AccessUnit& result);
    // In-band parameter sets that differ from the stored ones: a size change, a replacement, or nothing.
    void check_changed(Bytes block, const char* what, LogLines& log, AccessUnit& result);

    VideoCodec codec_;
    SharedBytes config_;
    PictureSize stream_size_;
    PictureSizeReader read_size_;
    // Parameter sets seen before a complete configuration: the latest unit of each type, by type.
    std::map<int, Bytes> pending_sets_;
};

}  // namespace zarn::urlcam
