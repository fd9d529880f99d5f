// mod_hiksensor: a Hikvision device speaking ISAPI as a host sensor. Its alert stream becomes audit entries
// for the event types the operator subscribed to; its probe lists the event types the device supports.
//
// This file holds the module's records and the C entry points the host calls; they only translate to the C++
// behind them and never let an exception through.
#include "hik_loop.hpp"
#include "hik_probe.hpp"
#include "hik_state.hpp"
#include "zarn/cxx/boundary.hpp"
#include "zarn/logger.h"
#include "zarn/module_frame.h"

ZARN_MODULE_FRAME(hiksensor, "Hikvision sensors support")

using zarn::cxx::cli_result;
using zarn::cxx::guarded;
using zarn::cxx::guarded_void;

namespace {

hikvision_sensor_state& sensor(void* state) {
    return zarn::cxx::state_of<hikvision_sensor_state>(state);
}

}  // namespace

extern "C" {

ZARN_API struct zarn_discovery_item* hikvision_sensor_probe(struct zarn_variable* args, char** error) {
    return guarded<zarn_discovery_item*>(nullptr, __func__,
                                         [&] { return hik::hikvision_sensor_probe(args, error); });
}

ZARN_API int hikvision_sensor_init(struct zarn_variable* attrs, const char* objid, void** state) {
    return guarded(-1, __func__, [&] {
        auto created = hik::hikvision_sensor_init(attrs, objid);
        if (!created) return -1;
        *state = created.release();
        return 0;
    });
}

ZARN_API int hikvision_sensor_loop(void* state, zarn_deliver_fn deliver, void* deliver_data) {
    return zarn::cxx::guarded_loop(
        __func__, [&] { return hik::hikvision_sensor_loop(sensor(state), deliver, deliver_data); });
}

ZARN_API int hikvision_sensor_control(void* state, struct zarn_control_msg* msg, char** error) {
    // Every other message type is accepted and ignored.
    sensor(state).apply_verbose(msg);
    return 0;
}

ZARN_API struct zarn_device_stats hikvision_sensor_stats(void* state) {
    return sensor(state).stats;
}

ZARN_API void hikvision_sensor_stop(void* state) {
    guarded_void(__func__, [&] { sensor(state).request_stop(); });
}

ZARN_API void hikvision_sensor_destroy(void* state) {
    guarded_void(__func__, [&] { delete static_cast<hikvision_sensor_state*>(state); });
}

ZARN_API char* cli_handle_probe(struct zarn_cli_entry* entry, int cmd, struct zarn_cli_args* args) {
    switch (cmd) {
        case CLI_INIT:
            entry->command = hik::kProbeCommand;
            entry->usage = hik::kProbeUsage;
            return CLI_SUCCESS;
        case CLI_GENERATE:
            return CLI_SUCCESS;
        default: {
            return cli_result(guarded(
                2, __func__, [&] { return hik::run_probe_command(args->fd, args->argc, args->argv); }));
        }
    }
}

}  // extern "C"

namespace {

struct zarn_device_interface iface = {
    ZARN_DEVICE_SENSOR,
    "Hikvision",
    nullptr,
    hikvision_sensor_probe,
    hikvision_sensor_init,
    hikvision_sensor_loop,
    hikvision_sensor_control,
    hikvision_sensor_stats,
    hikvision_sensor_stop,
    hikvision_sensor_destroy,
    // The loop runs again on the same state: ongoing occurrences continue across reconnections.
    ZARN_DEVICE_FLAG_RERUN,
    {},
};

// The handler fills in the command and usage texts; the other fields are the host's.
struct zarn_cli_entry cli[] = {
    {{}, "Probe Hikvision sensor", nullptr, 0, nullptr, nullptr, 0, 0, nullptr, cli_handle_probe, {}},
};

}  // namespace

static int load_module(void) {
    return zarn::cxx::register_or_roll_back(iface, cli, __mod_info.self);
}

static int unload_module(void) {
    return zarn::cxx::unregister_all(iface, cli);
}
