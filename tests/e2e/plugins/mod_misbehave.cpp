// Test-only plug-ins whose load function misbehaves towards the host's registries. Built three times:
//   MISBEHAVE_FAIL_LOAD:   registers device type "BADLOAD" and CLI "badload hello", then fails its load;
//   MISBEHAVE_TWICE:       registers device type "TWICE" and CLI "twice hello" twice each, then succeeds;
//   MISBEHAVE_UNREGISTER:  withdraws a device type "TESTDEV" and a CLI entry "testdev hello" of its own that
//   it
//                          never registered (another plug-in holds those names), then succeeds.
#include <atomic>
#include <chrono>
#include <thread>

#include "zarn/logger.h"
#include "zarn/module_frame.h"

ZARN_MODULE_FRAME(MISBEHAVE_SHORT, "Misbehaving test plug-in")

namespace {

struct Device {
    std::atomic<int> stop{0};
};

extern "C" int misbehave_init(zarn_variable*, const char* objid, void** state) {
    zarn_log(LOG_NOTICE, "misbehave init %s", objid);
    *state = new Device();
    return 0;
}

extern "C" int misbehave_loop(void* state, zarn_deliver_fn deliver, void* data) {
    auto* dev = static_cast<Device*>(state);
    while (!dev->stop.load()) {
        deliver(nullptr, data);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

extern "C" void misbehave_stop(void* state) {
    static_cast<Device*>(state)->stop = 1;
}

extern "C" void misbehave_destroy(void* state) {
    delete static_cast<Device*>(state);
}

char* cli_hello(zarn_cli_entry* e, int cmd, zarn_cli_args* a) {
    if (cmd == CLI_INIT) {
        e->command = MISBEHAVE_COMMAND;
        e->usage = "Usage: " MISBEHAVE_COMMAND "\n";
        return CLI_SUCCESS;
    }
    if (cmd == CLI_GENERATE) return CLI_SUCCESS;
    zarn_cli(a->fd, "hello from " MISBEHAVE_COMMAND "\n");
    return CLI_SUCCESS;
}

zarn_device_interface iface = {1,
                               MISBEHAVE_TYPE,
                               nullptr,
                               nullptr,
                               misbehave_init,
                               misbehave_loop,
                               nullptr,
                               nullptr,
                               misbehave_stop,
                               misbehave_destroy,
                               0,
                               {}};
zarn_cli_entry cli[1] = {};

}  // namespace

static int load_module(void) {
    cli[0].summary = "Misbehaving test command";
    cli[0].handler = cli_hello;
#if defined(MISBEHAVE_UNREGISTER)
    zarn_device_interface_unregister(&iface);
    cli_hello(cli, CLI_INIT, nullptr);
    zarn_cli_unregister_multiple(cli, 1);
    return 0;
#else
    zarn_device_interface_register(&iface);
    __zarn_cli_register_multiple(cli, 1, __mod_info.self);
#if defined(MISBEHAVE_TWICE)
    zarn_device_interface_register(&iface);
    __zarn_cli_register_multiple(cli, 1, __mod_info.self);
    return 0;
#else
    return -1;
#endif
#endif
}

static int unload_module(void) {
    zarn_device_interface_unregister(&iface);
    zarn_cli_unregister_multiple(cli, 1);
    return 0;
}
