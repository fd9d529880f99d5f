// One configured onboard camera: the open capture input and the pool of its picture records. init opens the
// camera in a format the device list shows to exist; the loop reads, times and encodes its pictures; one
// state serves one loop run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture_plan.hpp"
#include "picture_pool.hpp"
#include "zarn/config.h"
#include "zarn/cxx/ffmpeg.hpp"
#include "zarn/cxx/handles.hpp"
#include "zarn/cxx/media.hpp"

struct onboard_camera_state {
    zarn::cxx::AvInput fmt_ctx;   // the open camera; null once the loop has ended
    const char* objid = nullptr;  // borrowed from the host, as are the attributes
    zarn_variable* attrs = nullptr;
    zarn::cxx::VideoEncoder encoder;  // made by the loop
    std::string url;                  // the input's URL, as messages name it
    int video_index = 0;              // first video stream, 0 when none
    int framerate = 0;                // FRAMERATE's integer part (1 to 100): pool size and encoder rate
    std::optional<onboard::PicturePool> pool;  // "onboard_pictures_pool", framerate records
    std::atomic<int32_t> stop{0};              // set by stop on another host thread

    bool stopping() const noexcept { return stop.load(std::memory_order_relaxed) != 0; }
    void request_stop() noexcept { stop.store(1, std::memory_order_relaxed); }
};

namespace onboard {

// A state with the camera open, or null after an ERROR line saying why.
std::unique_ptr<onboard_camera_state> onboard_camera_init(zarn_variable* attrs, const char* objid);

}  // namespace onboard
