// The device-interface callbacks around the loop. stop, stats and control run on other host threads: they
// touch only atomics, never the FFmpeg input (the interrupt callback ends a blocking call on the loop
// thread).
#include <memory>

#include "url_camera.hpp"
#include "zarn/cxx/boundary.hpp"

namespace zarn::urlcam {

int url_init(zarn_variable* attrs, const char* objid, void** state) {
    auto camera = std::make_unique<UrlCamera>(attrs, objid);
    *state = camera.release();
    return 0;
}

int url_loop(void* state, zarn_deliver_fn deliver, void* deliver_data) {
    auto& camera = zarn::cxx::state_of<UrlCamera>(state);
    if (const int rc = pre_loop(camera); rc != 0) return rc;
    return stream_loop(camera, deliver, deliver_data);
}

void url_stop(void* state) {
    auto& camera = zarn::cxx::state_of<UrlCamera>(state);
    if (camera.is_rtsp.load(std::memory_order_relaxed))
        camera.rtsp_stop.store(true, std::memory_order_relaxed);
    camera.shared.request_stop();
}

zarn_device_stats url_stats(void* state) {
    return zarn::cxx::state_of<UrlCamera>(state).statistics.snapshot();
}

int url_control(void* state, zarn_control_msg* msg, char** /*error*/) {
    zarn::cxx::state_of<UrlCamera>(state).shared.apply_verbose(msg);
    return 0;
}

void url_destroy(void* state) {
    delete static_cast<UrlCamera*>(state);
}

}  // namespace zarn::urlcam
