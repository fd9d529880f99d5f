// The sensor's device loop: one long HTTP request to the device's alert stream, read on libcurl's multi
// interface in passes of at most 100 ms.
#pragma once

#include <cstddef>
#include <ctime>

#include "hik_state.hpp"
#include "zarn/device.h"

extern "C" {
// Appends every received byte to the dynamic string that `user` points to; never refuses data.
size_t loop_write_cb(char* data, size_t size, size_t count, void* user);
}

namespace hik {

// How long a stream may stay without a complete document (whole seconds beyond this end the run).
inline constexpr long kSilenceSeconds = 19;
inline constexpr long kPollMilliseconds = 100;

// The silence rule: true when a stream whose last document arrived at `last_data` has been silent too long at
// `now` (both whole seconds of the wall clock).
bool stream_silent(time_t last_data, time_t now) noexcept;

// Runs until the state's stop flag is set, or the stream fails, falls silent or ends (a device that closes
// its response is asked again by the host's next run at once, not after the silence rule). -1 for a
// configuration without device address or port, 0 otherwise (the host decides about a new run).
int hikvision_sensor_loop(hikvision_sensor_state& state, zarn_deliver_fn deliver, void* deliver_data);

}  // namespace hik
