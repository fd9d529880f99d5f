// mod_lenelgw: a Lenel OnGuard server as a host gateway. OnGuard's hardware events, live from its event
// bridge and caught up from its event log after a pause, become audit entries with the cameras mapped to
// the OnGuard device as witnesses; operators' acknowledgements go back to OnGuard.
//
// This file holds the module's records and the C entry points the host calls; they only translate to the C++
// behind them and never let an exception through.
#include "lenel_device.hpp"
#include "lenel_loop.hpp"
#include "lenel_probe.hpp"
#include "lenel_probe_run.hpp"
#include "lenel_state.hpp"
#include "zarn/cxx/boundary.hpp"
#include "zarn/logger.h"
#include "zarn/module_frame.h"

ZARN_MODULE_FRAME(lenelgw, "Lenel gateway support")

using zarn::cxx::cli_result;
using zarn::cxx::guarded;
using zarn::cxx::guarded_void;

namespace {

lenel_gateway_state& gateway(void* state) {
    return zarn::cxx::state_of<lenel_gateway_state>(state);
}

}  // namespace

extern "C" {

ZARN_API int lenel_gateway_init(struct zarn_variable* attrs, const char* /*objid*/, void** state) {
    return guarded(-1, __func__, [&] {
        auto created = lenel::gateway_init(attrs);
        if (!created) return -1;
        *state = created.release();
        return 0;
    });
}

ZARN_API int lenel_gateway_loop(void* state, zarn_deliver_fn deliver, void* deliver_data) {
    return zarn::cxx::guarded_loop(
        __func__, [&] { return lenel::gateway_loop(gateway(state), deliver, deliver_data); });
}

ZARN_API int lenel_gateway_control(void* state, struct zarn_control_msg* msg, char** error) {
    return guarded(-1, __func__, [&] { return lenel::gateway_control(gateway(state), msg, error); });
}

ZARN_API struct zarn_device_stats lenel_gateway_stats(void* state) {
    return gateway(state).stats;
}

ZARN_API void lenel_gateway_stop(void* state) {
    guarded_void(__func__, [&] { lenel::gateway_stop(gateway(state)); });
}

ZARN_API struct zarn_discovery_item* lenel_gateway_probe(struct zarn_variable* args, char** error) {
    return guarded<zarn_discovery_item*>(nullptr, __func__,
                                         [&] { return lenel::gateway_probe(args, error); });
}

ZARN_API char* cli_handle_probe(struct zarn_cli_entry* entry, int cmd, struct zarn_cli_args* args) {
    switch (cmd) {
        case CLI_INIT:
            entry->command = lenel::kProbeCommand;
            entry->usage = lenel::kProbeUsage;
            return CLI_SUCCESS;
        case CLI_GENERATE:
            return CLI_SUCCESS;
        default:
            return cli_result(guarded(
                2, __func__, [&] { return lenel::run_probe_command(args->fd, args->argc, args->argv); }));
    }
}

ZARN_API void lenel_gateway_destroy(void* state) {
    guarded_void(__func__, [&] {
        lenel::gateway_destroy(
            std::unique_ptr<lenel_gateway_state>(static_cast<lenel_gateway_state*>(state)));
    });
}

}  // extern "C"

namespace {

struct zarn_device_interface iface = {
    ZARN_DEVICE_GATEWAY,
    "Lenel",
    nullptr,
    lenel_gateway_probe,
    lenel_gateway_init,
    lenel_gateway_loop,
    lenel_gateway_control,
    lenel_gateway_stats,
    lenel_gateway_stop,
    lenel_gateway_destroy,
    // The loop runs again on the same state: the session, the subscription and the newest event time carry
    // over, and each run catches up from where the previous one saved.
    ZARN_DEVICE_FLAG_RERUN,
    {},
};

// The handler fills in the command and usage texts; the other fields are the host's.
struct zarn_cli_entry cli[] = {
    {{}, "Probe Lenel gateway", nullptr, 0, nullptr, nullptr, 0, 0, nullptr, cli_handle_probe, {}},
};

}  // namespace

static int load_module(void) {
    return zarn::cxx::register_or_roll_back(iface, cli, __mod_info.self);
}

static int unload_module(void) {
    return zarn::cxx::unregister_all(iface, cli);
}
