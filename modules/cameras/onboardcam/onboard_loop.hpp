// The capture loop of an onboard camera: pictures read into pooled records, timed from the device clock,
// compressed to H.264 by the host's encoder and handed to the host.
#pragma once

#include "onboard_state.hpp"
#include "zarn/device.h"

namespace onboard {

// Runs until the state's stop flag is set or the camera fails, then closes the camera. 0 when stopped or
// after a failure of the camera or of encoding; -1 when the encoder cannot be created.
int onboard_loop(onboard_camera_state& state, zarn_deliver_fn deliver, void* deliver_data);

}  // namespace onboard
