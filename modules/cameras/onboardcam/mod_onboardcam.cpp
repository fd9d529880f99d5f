// mod_onboardcam: cameras attached to the machine (V4L2 nodes, and FFmpeg's test pattern when the host
// enables it), captured raw, compressed to H.264 and handed to the host; discovery lists them with their
// formats and a snapshot.
//
// This file holds the module's records and the C entry points the host calls; they only translate to the C++
// behind them and never let an exception through.
extern "C" {
#include <libavdevice/avdevice.h>
}

#include "onboard_loop.hpp"
#include "onboard_state.hpp"
#include "onboardcam_discovery.hpp"
#include "snapshot.hpp"
#include "zarn/ao2.h"
#include "zarn/cxx/boundary.hpp"
#include "zarn/module_frame.h"

ZARN_MODULE_FRAME(onboardcam, "Onboard cameras support")

using zarn::cxx::guarded;
using zarn::cxx::guarded_void;

namespace {

onboard_camera_state& camera(void* state) {
    return zarn::cxx::state_of<onboard_camera_state>(state);
}

}  // namespace

// The callbacks reach the host through the interface record only: their short names stay out of the
// plug-in's exported symbols, where they could collide with another library's.
extern "C" {

struct zarn_discovery_result* discovery(void) {
    return guarded<zarn_discovery_result*>(nullptr, __func__, [] {
        auto result = onboard::discover(&onboard::onboard_device_get_snapshot);
        // The caller gets a reference of its own; the handle drops the one it holds.
        if (result) ao2_ref(result.get(), +1);
        return result.get();
    });
}

int init(struct zarn_variable* attrs, const char* objid, void** state) {
    return guarded(-1, __func__, [&] {
        auto created = onboard::onboard_camera_init(attrs, objid);
        if (!created) return -1;
        *state = created.release();
        return 0;
    });
}

int onboard_loop(void* state, zarn_deliver_fn deliver, void* deliver_data) {
    return zarn::cxx::guarded_loop(
        __func__, [&] { return onboard::onboard_loop(camera(state), deliver, deliver_data); });
}

void stop(void* state) {
    guarded_void(__func__, [&] { camera(state).request_stop(); });
}

void destroy(void* state) {
    guarded_void(__func__, [&] { delete static_cast<onboard_camera_state*>(state); });
}

}  // extern "C"

namespace {

// No probe, control or stats: cameras are found by discovery, and the state has no flags to switch.
struct zarn_device_interface iface = {
    ZARN_DEVICE_CAMERA,
    "ONBOARD",
    discovery,
    nullptr,
    init,
    onboard_loop,
    nullptr,
    nullptr,
    stop,
    destroy,
    0,
    {},
};

}  // namespace

static int load_module(void) {
    // FFmpeg's capture inputs (video4linux2, lavfi) exist only once libavdevice registered them.
    avdevice_register_all();
    return zarn::cxx::register_or_roll_back(iface);
}

static int unload_module(void) {
    return zarn::cxx::unregister_all(iface);
}
