// Host video frames from the packets of the selected video stream: the normalised access unit behind the
// timestamp unit (H.264/H.265) or the JPEG picture, the codec configuration in slot 2, pending analytics in
// slot 3, and the video statistics texts once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "access_unit.hpp"
#include "log_lines.hpp"
#include "urlcam_state.hpp"
#include "zarn/ao2.h"
#include "zarn/cxx/media.hpp"
#include "zarn/frame.h"

namespace zarn::urlcam {

using FramePtr = zarn::cxx::Ao2Owned<zarn_frame>;
using HostObject = zarn::cxx::Ao2Owned<void>;

// A reference-counted host object holding a copy of `bytes`; null when the host cannot allocate it.
HostObject host_bytes(std::span<const uint8_t> bytes);

class VideoFrames {
  public:
    VideoFrames(VideoCodec codec, SharedBytes stream_config, PictureSize stream_size);

    struct Result {
        FramePtr frame;             // null: nothing to hand over
        bool size_changed = false;  // the run ends with the input-changed code
    };
    // `probing`: no statistics texts.
    Result build(std::span<const uint8_t> packet, int64_t time_us, CameraShared& state, bool probing,
                 LogLines& log);

    const SharedBytes& config() const noexcept;

  private:
    // The host object of the configuration frames carry now (made again when it changes).
    void* host_config(const SharedBytes& config);
    bool attach_payload(zarn_frame* frame, const UnitView& unit, int64_t time_us);
    void attach_config(zarn_frame* frame, const SharedBytes& config);
    void publish_stats(zarn_frame* frame, const char* objid);

    VideoCodec codec_;
    std::optional<AccessUnitNormaliser> normaliser_;  // H.264/H.265
    SharedBytes mjpeg_config_;                        // MJPEG: the first start-of-frame header
    SharedBytes host_config_source_;
    HostObject host_config_;
    bool codec_stats_done_ = false;
    bool config_stats_done_ = false;
};

// Moves pending analytics (ana_str) into slot 3 of the frame as one JSON array.
void attach_analytics(zarn_frame* frame, CameraShared& state);

}  // namespace zarn::urlcam
