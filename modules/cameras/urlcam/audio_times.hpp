// The audio times the packet timing and the audio path share: the timing guard resets and moves them, the
// gap measurement and the encoder read them.
#pragma once

#include <cstdint>

namespace zarn::urlcam {

struct AudioTimes {
    int64_t last_audio_time = 0;     // time of the previous audio packet (us), 0 for none
    int64_t encoder_pts = 0;         // time of the first samples waiting in the AAC encoder, 0 for none
    int64_t lost_audio_us = 0;       // audio gap not yet filled with silence
    int32_t abnormal_pts_count = 0;  // consecutive audio packets skipped for an abnormal time
};

}  // namespace zarn::urlcam
