// What the URL camera's device interface, its stream loop and its KLV path share: the stop and verbose flags
// that other host threads write, the object id, and the KLV records waiting for the next video frame. The
// loop's own state is in stream_state.hpp and url_camera.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "misb/misb.h"
#include "trace.hpp"
#include "zarn/cxx/boundary.hpp"
#include "zarn/strings.h"

namespace zarn::urlcam {

// The time of a KLV record, in microseconds since 1970, for a packet of the given stream. The stream loop
// supplies the stream's last absolute time; without one the records take the wall clock.
using record_clock = std::function<int64_t(int stream_index)>;

// `stop` and `verbose` (DeviceFlags) are written by other host threads while the loop runs.
struct CameraShared : zarn::cxx::DeviceFlags {
    const char* objid = nullptr;  // borrowed from the host until destroy
    zarn_str* ana_str = nullptr;  // KLV records waiting for the next video frame: "[" record ("," record)...
    std::array<klv_item*, MISB_TAG_COUNT> klv_items{};  // items of the local set being processed, by tag
    record_clock klv_clock;                             // empty: wall clock
    std::string klv_record;                             // scratch text of the record being built

    // Throws std::bad_alloc when the host cannot allocate the record string.
    CameraShared();
    ~CameraShared();
    CameraShared(const CameraShared&) = delete;
    CameraShared& operator=(const CameraShared&) = delete;

    // Frees every decoded item and clears its slot.
    void release_klv_items() noexcept;
};

using zarn::common::objid_number;

}  // namespace zarn::urlcam
