// Arbitrary bytes, in arbitrary chunks and at arbitrary times, through the alert stream's cutter and
// process_event, for a sensor subscribed to several types with associated devices.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>

#include "hik_stream.hpp"
#include "zarn/logger.h"
#include "zarn/utils.h"

namespace {

// Builds the entry as the audit log would see it, without storing it.
int inspect_push(zarn_auditentry* entry) {
    hik::JsonText text(zarn_json_dump_string_format(zarn_auditentry_json(entry), 0));
    return text ? 0 : -1;
}

struct Attributes {
    Attributes() {
        const char* pairs[][2] = {{"OBJID", "1a2b"},
                                  {"DEVIP", "127.0.0.1"},
                                  {"HTTP_PORT", "80"},
                                  {"USEREVENTS", R"(["VMD","linedetection","IO","fielddetection","PIR"])"},
                                  {"ACKNOWLEDGE_REQUIRED", "yes"},
                                  {"ASSOCIATED_DEVICES", R"(["cam-a","cam-b"])"}};
        zarn_variable** tail = &head;
        for (const auto& p : pairs) {
            *tail = zarn_variable_new(p[0], p[1], "");
            tail = &(*tail)->next;
        }
    }
    ~Attributes() { zarn_variables_destroy(head); }
    zarn_variable* head = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        zarn_log_set_stderr(0);
        zarn_set_realm(nullptr, "fuzz \"realm\"");
        return true;
    }();
    (void)ready;
    static Attributes attributes;

    FuzzedDataProvider input(data, size);
    auto state = hik::hikvision_sensor_init(attributes.head, "1a2b");
    if (!state) return 0;
    auto stream = std::make_unique<hik::AlertStream>(*state, inspect_push);
    timeval now{1'700'000'000, 0};
    while (input.remaining_bytes() > 0) {
        const size_t length = input.ConsumeIntegralInRange<size_t>(1, 4096);
        const std::string chunk = input.ConsumeBytesAsString(length);
        now.tv_sec += input.ConsumeIntegralInRange<int>(0, 20);
        now.tv_usec = input.ConsumeIntegralInRange<int>(0, 999999);
        stream->append(chunk.data(), chunk.size());
        stream->take_documents(now, nullptr, nullptr);
        // A response that ends (chosen by the input) ends the run; the next run starts with an empty buffer
        // and the same state.
        if (input.remaining_bytes() > 0 && input.ConsumeIntegralInRange<int>(0, 15) == 0)
            stream = std::make_unique<hik::AlertStream>(*state, inspect_push);
    }
    return 0;
}
