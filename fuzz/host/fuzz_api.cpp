// Fuzzes the host API's request handling in process: method, target (path and query) and body go to the
// dispatch that the runner's HTTP server and zarn_api_call use. Every reply must be a JSON object with a
// known status. Input: one byte choosing the method, the target up to the first newline, then the body.
#include <jansson.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/api.hpp"
#include "zarn/ao2.h"
#include "zarn/audit.h"
#include "zarn/logger.h"
#include "zarn/utils.h"

namespace {

// An audit log with a few entries to acknowledge, in a folder of its own.
void set_up() {
    static bool done = [] {
        zarn_log_set_stderr(0);
        char folder[] = "/tmp/zarn-fuzz-api-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        zarn_host_set("data_dir", folder);
        zarn_host_set("guid", "fuzz-guid");
        if (zarn_auditlog_open((std::string(folder) + "/audit.db").c_str()) != 0) std::abort();
        for (const char* context : {"ctx", "a", "00000000-0000-0000-0000-000000000000"}) {
            zarn_auditentry* e = zarn_auditentry_alloc("lenel1", 6, context, nullptr);
            zarn_auditentry_add_classifier2(e, "ALARM-ID", "{\"value\":\"1\"}");
            zarn_auditlog_push(e);
            ao2_ref(e, -1);
        }
        zarn_auditlog_flush();
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up();
    if (size == 0) return 0;
    static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
    const char* method = kMethods[data[0] % 4];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t newline = rest.find('\n');
    std::string_view target = rest.substr(0, newline);
    std::string_view body = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

    zarn::api::Response r = zarn::api::dispatch(method, target, body);
    switch (r.status) {
        case 200:
        case 400:
        case 404:
        case 405:
        case 413:
        case 414:
        case 503:
            break;
        default:
            std::abort();
    }
    json_t* reply = json_loadb(r.body.data(), r.body.size(), 0, nullptr);
    if (!json_is_object(reply)) std::abort();
    json_decref(reply);
    return 0;
}
