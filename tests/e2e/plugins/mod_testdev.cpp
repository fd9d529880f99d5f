// A test-only plug-in built on the module frame: logs every lifecycle call so that end-to-end tests can check
// what the runner does. Attributes: FAIL_INIT = yes makes init fail; LOOP_MS = N makes the loop return after
// N ms.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "zarn/logger.h"
#include "zarn/memory.h"
#include "zarn/module_frame.h"
#include "zarn/utils.h"

ZARN_MODULE_FRAME(testdev, "Test device support")

namespace {

struct TestDevice {
    const char* objid;
    int loop_ms;
    std::atomic<int> stop{0};
};

extern "C" int testdev_init(zarn_variable* attrs, const char* objid, void** state) {
    zarn_log(LOG_NOTICE, "testdev init %s", objid);
    if (zarn_strings_equal(zarn_variable_find(attrs, "FAIL_INIT"), "yes")) {
        zarn_log(LOG_ERROR, "testdev init %s refused", objid);
        return -1;
    }
    const char* ms = zarn_variable_find(attrs, "LOOP_MS");
    *state = new TestDevice{objid, ms ? std::atoi(ms) : 0};
    return 0;
}

extern "C" int testdev_loop(void* state, zarn_deliver_fn deliver, void* data) {
    auto* dev = static_cast<TestDevice*>(state);
    zarn_log(LOG_NOTICE, "testdev loop start %s", dev->objid);
    auto start = std::chrono::steady_clock::now();
    while (!dev->stop.load()) {
        deliver(nullptr, data);
        if (dev->loop_ms &&
            std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(dev->loop_ms)) {
            zarn_log(LOG_NOTICE, "testdev loop gives up %s", dev->objid);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    zarn_log(LOG_NOTICE, "testdev loop end %s", dev->objid);
    return 0;
}

extern "C" void testdev_stop(void* state) {
    auto* dev = static_cast<TestDevice*>(state);
    zarn_log(LOG_NOTICE, "testdev stop %s", dev->objid);
    dev->stop = 1;
}

extern "C" void testdev_destroy(void* state) {
    auto* dev = static_cast<TestDevice*>(state);
    zarn_log(LOG_NOTICE, "testdev destroy %s", dev->objid);
    delete dev;
}

zarn_device_interface iface = {1,
                               "TESTDEV",
                               nullptr,
                               nullptr,
                               testdev_init,
                               testdev_loop,
                               nullptr,
                               nullptr,
                               testdev_stop,
                               testdev_destroy,
                               0,
                               {}};

char* cli_hello(zarn_cli_entry* e, int cmd, zarn_cli_args* a) {
    if (cmd == CLI_INIT) {
        e->command = "testdev hello";
        e->usage = "Usage: testdev hello <name>\n";
        return CLI_SUCCESS;
    }
    if (cmd == CLI_GENERATE) return CLI_SUCCESS;
    if (a->argc < 3) return CLI_SHOWUSAGE;
    zarn_cli(a->fd, "hello %s from testdev\n", a->argv[2]);
    return CLI_SUCCESS;
}

zarn_cli_entry cli[1] = {};

}  // namespace

static int load_module(void) {
    cli[0].summary = "Greet from the test plug-in";
    cli[0].handler = cli_hello;
    zarn_device_interface_register(&iface);
    __zarn_cli_register_multiple(cli, 1, __mod_info.self);
    return 0;
}

static int unload_module(void) {
    zarn_device_interface_unregister(&iface);
    zarn_cli_unregister_multiple(cli, 1);
    return 0;
}
