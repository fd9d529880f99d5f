// Arbitrary bytes as a local set (unpack_misb and the record of what it decoded) and as a whole KLV packet
// (process_klv). Checks: no crash or undefined behaviour, results within their contract, every record JSON.
#include <jansson.h>

#include <array>
#include <cstdlib>
#include <string>

#include "klv_record.hpp"
#include "urlcam_klv.hpp"
#include "zarn/logger.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

// Records as the video frame carries them: "[" record ("," record)... "]".
void require_json_array(std::string text) {
    text += ']';
    json_error_t error;
    json_t* parsed = json_loads(text.c_str(), 0, &error);
    require(parsed && json_is_array(parsed));
    json_decref(parsed);
}

zarn::urlcam::url_camera_state& camera() {
    static auto* state = [] {
        zarn_log_set_stderr(0);
        auto* s = new zarn::urlcam::url_camera_state();
        s->klv_clock = [](int) { return int64_t{1704164645123456}; };
        return s;
    }();
    return *state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::array<klv_item*, MISB_TAG_COUNT> items{};
    const int rc = unpack_misb(data, size, items.data());
    require(rc >= -6 && rc != 0 && (rc < 0 || static_cast<size_t>(rc) <= size));
    for (int tag = 0; tag < MISB_TAG_COUNT; ++tag) require(!items[tag] || items[tag]->tag == tag);
    std::string record;
    if (zarn::urlcam::append_klv_record(record, '[', items.data(), 0)) require_json_array(record);
    for (klv_item* item : items) std::free(item);

    auto& state = camera();
    zarn::urlcam::process_klv(state, data, static_cast<int>(size), 1);
    if (zarn_str_strlen(state.ana_str))
        require_json_array(std::string(zarn_str_buffer(state.ana_str), zarn_str_strlen(state.ana_str)));
    for (const klv_item* item : state.klv_items) require(item == nullptr);
    zarn_str_reset(state.ana_str);
    return 0;
}
