// mod_urlcam: cameras reached by a URL (RTSP, HTTP, UDP, RTP). The plug-in carries the device interface
// "URL" (urlcam/), the KLV metadata library (MISB ST 0601 decoding and the analytics record) and the CLI
// command "klv decode".
//
// This file holds the module's records and the C entry points the host calls; they only translate to the C++
// behind them and never let an exception through.
#include "klv_cli.hpp"
#include "urlcam/url_camera.hpp"
#include "zarn/cxx/boundary.hpp"
#include "zarn/module_frame.h"
#include "zarn/zarn.h"

ZARN_MODULE_FRAME(urlcam, "URL cameras support")

namespace {

namespace urlcam = zarn::urlcam;
using zarn::cxx::guarded;

int url_init(zarn_variable* attrs, const char* objid, void** state) {
    return guarded(-1, __func__, [&] { return urlcam::url_init(attrs, objid, state); });
}
int url_loop(void* state, zarn_deliver_fn deliver, void* deliver_data) {
    return zarn::cxx::guarded_loop(__func__, [&] { return urlcam::url_loop(state, deliver, deliver_data); });
}
zarn_discovery_item* url_probe(zarn_variable* args, char** error) {
    return guarded<zarn_discovery_item*>(nullptr, __func__, [&] { return urlcam::url_probe(args, error); });
}
int url_control(void* state, zarn_control_msg* msg, char** error) {
    return guarded(-1, __func__, [&] { return urlcam::url_control(state, msg, error); });
}
zarn_device_stats url_stats(void* state) {
    return guarded(zarn_device_stats{}, __func__, [&] { return urlcam::url_stats(state); });
}
void url_stop(void* state) {
    zarn::cxx::guarded_void(__func__, [&] { urlcam::url_stop(state); });
}
void url_destroy(void* state) {
    zarn::cxx::guarded_void(__func__, [&] { urlcam::url_destroy(state); });
}

// One loop run per state: the host makes a new state to start the camera again.
struct zarn_device_interface iface = {
    ZARN_DEVICE_CAMERA, "URL",     nullptr,  url_probe,   url_init, url_loop,
    url_control,        url_stats, url_stop, url_destroy, 0,        {},
};

char* cli_handle_klv(struct zarn_cli_entry* entry, int cmd, struct zarn_cli_args* args) {
    switch (cmd) {
        case CLI_INIT:
            entry->command = zarn::urlcam::kKlvDecodeCommand;
            entry->usage = zarn::urlcam::kKlvDecodeUsage;
            return CLI_SUCCESS;
        case CLI_GENERATE:
            return CLI_SUCCESS;
        default: {
            return zarn::cxx::cli_result(zarn::cxx::guarded(
                2, __func__, [&] { return zarn::urlcam::run_klv_decode(args->fd, args->argc, args->argv); }));
        }
    }
}

// The handler fills in the command and usage texts; the other fields are the host's.
struct zarn_cli_entry cli[] = {
    {{}, zarn::urlcam::kKlvDecodeSummary, nullptr, 0, nullptr, nullptr, 0, 0, nullptr, cli_handle_klv, {}},
};

}  // namespace

static int load_module(void) {
    return zarn::cxx::register_or_roll_back(iface, cli, __mod_info.self);
}

static int unload_module(void) {
    return zarn::cxx::unregister_all(iface, cli);
}
