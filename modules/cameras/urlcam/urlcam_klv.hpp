// KLV metadata packets of the URL camera: every MISB ST 0601 local set in a packet becomes an analytics
// record appended to the state's ana_str, which the next video frame carries.
#pragma once

#include <cstdint>

#include "urlcam_state.hpp"

namespace zarn::urlcam {

// Decodes the local sets of one KLV packet (data: size bytes, borrowed) of stream stream_index and appends
// their records to state.ana_str.
void process_klv(CameraShared& state, const uint8_t* data, int size, int stream_index);

}  // namespace zarn::urlcam
