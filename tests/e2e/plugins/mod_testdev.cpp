// A test-only plug-in built on the module frame: logs every lifecycle call so that end-to-end tests can check
// what the runner does. Attributes: FAIL_INIT = yes makes init fail; LOOP_MS = N makes the loop return after
// N ms (a list "N1,N2,..." gives each run of the device its own time; the last one repeats). Device type
// TESTDEV_RERUN is the same device with its loop run again on the same state. The probe answers with its
// arguments as attributes; FAIL = yes makes it fail, SNAPSHOT = TEXT gives TEXT as the snapshot.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarn/logger.h"
#include "zarn/memory.h"
#include "zarn/module_frame.h"
#include "zarn/utils.h"
#include "zarn/zarn.h"

ZARN_MODULE_FRAME(testdev, "Test device support")

namespace {

struct TestDevice {
    const char* objid;
    std::vector<int> loop_ms;
    std::atomic<int> stop{0};
};

// Runs of each device so far (over re-created states too), for per-run loop times.
std::mutex runs_mutex;
std::map<std::string, size_t> runs;

std::vector<int> parse_times(const char* list) {
    std::vector<int> out;
    for (const char* p = list; p && *p;) {
        out.push_back(std::atoi(p));
        p = std::strchr(p, ',');
        if (p) ++p;
    }
    return out;
}

extern "C" int testdev_init(zarn_variable* attrs, const char* objid, void** state) {
    zarn_log(LOG_NOTICE, "testdev init %s", objid);
    if (zarn_strings_equal(zarn_variable_find(attrs, "FAIL_INIT"), "yes")) {
        zarn_log(LOG_ERROR, "testdev init %s refused", objid);
        return -1;
    }
    *state = new TestDevice{objid, parse_times(zarn_variable_find(attrs, "LOOP_MS"))};
    return 0;
}

extern "C" int testdev_loop(void* state, zarn_deliver_fn deliver, void* data) {
    auto* dev = static_cast<TestDevice*>(state);
    zarn_log(LOG_NOTICE, "testdev loop start %s", dev->objid);
    int loop_ms = 0;
    if (!dev->loop_ms.empty()) {
        std::lock_guard lock(runs_mutex);
        const size_t run = runs[dev->objid]++;
        loop_ms = dev->loop_ms[std::min(run, dev->loop_ms.size() - 1)];
    }
    auto start = std::chrono::steady_clock::now();
    while (!dev->stop.load()) {
        deliver(nullptr, data);
        if (loop_ms && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(loop_ms)) {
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

extern "C" zarn_discovery_item* testdev_probe(zarn_variable* args, char** error) {
    if (zarn_strings_equal(zarn_variable_find(args, "FAIL"), "yes")) {
        *error = __zarn_strdup("testdev probe refused", ZARN_POS);
        return nullptr;
    }
    zarn_discovery_item* item = zarn_discovery_item_alloc("TESTDEV");
    zarn_string_field_set(item, name, "Test device");
    for (zarn_variable* v = args; v; v = v->next)
        zarn_variable_append(item->vars, _zarn_variable_new(v->name, v->value, "", ZARN_POS));
    if (const char* snapshot = zarn_variable_find(args, "SNAPSHOT")) {
        item->snapshot_len = std::strlen(snapshot);
        item->snapshot = static_cast<uint8_t*>(__zarn_malloc(item->snapshot_len, ZARN_POS));
        std::memcpy(item->snapshot, snapshot, item->snapshot_len);
    }
    return item;
}

zarn_device_interface iface_rerun = {
    1,       "TESTDEV_RERUN", nullptr,      nullptr,         testdev_init,           testdev_loop,
    nullptr, nullptr,         testdev_stop, testdev_destroy, ZARN_DEVICE_FLAG_RERUN, {}};

zarn_device_interface iface = {1,
                               "TESTDEV",
                               nullptr,
                               testdev_probe,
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
    zarn_device_interface_register(&iface_rerun);
    __zarn_cli_register_multiple(cli, 1, __mod_info.self);
    return 0;
}

static int unload_module(void) {
    zarn_device_interface_unregister(&iface);
    zarn_device_interface_unregister(&iface_rerun);
    zarn_cli_unregister_multiple(cli, 1);
    return 0;
}
