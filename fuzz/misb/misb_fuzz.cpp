// Arbitrary bytes as a local set (unpack_misb and the record of what it decoded), as a whole KLV packet
// (process_klv, and the packet sets of "klv decode" on a container), and as a stream of back-to-back sets
// (the framing and the set stream of "klv decode", fed whole and in chunks). Checks: no crash or undefined
// behaviour, results within their contract, every record and every line JSON, the same lines and error
// whatever the chunks.
#include <jansson.h>

#include <array>
#include <cstdlib>
#include <string>

#include "klv_packet_sets.hpp"
#include "klv_record.hpp"
#include "klv_set_stream.hpp"
#include "misb/klv_framing.hpp"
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

// Every line of the set stream is one JSON object. Byte strings may hold \u0000 and 64-bit values may pass
// jansson's integers: both are valid JSON, so the parser is told to take them.
void require_json_lines(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        require(end != std::string::npos);
        json_error_t error;
        json_t* parsed =
            json_loadb(text.data() + start, end - start, JSON_ALLOW_NUL | JSON_DECODE_INT_AS_REAL, &error);
        require(parsed && json_is_object(parsed));
        json_decref(parsed);
        start = end + 1;
    }
}

void check_framing(const uint8_t* data, size_t size) {
    using zarn::misb::SetFraming;
    const auto frame = zarn::misb::frame_local_set(data, size, 4096);
    if (frame.status == SetFraming::complete) {
        require(frame.size <= size && frame.size == frame.header + frame.declared && frame.declared <= 4096);
        require(zarn::misb::starts_with_universal_key(data, size));
    }
    if (frame.status == SetFraming::not_a_set) require(!zarn::misb::starts_with_universal_key(data, size));
}

// The stream fed whole and in chunks of 1 to 16 bytes (the first byte picks the size) says the same.
void check_stream(const uint8_t* data, size_t size) {
    constexpr uint64_t kLimit = 4096;  // small, so that the fuzzer reaches the refusal of long sets
    auto clock = [] { return int64_t{1704164645123456}; };
    zarn::urlcam::KlvSetStream whole(clock, kLimit), chunked(clock, kLimit);
    std::string whole_out, chunked_out;
    const bool whole_ok = whole.feed(data, size, whole_out) && whole.finish();
    const size_t step = size ? data[0] % 16 + 1 : 1;
    bool chunked_ok = true;
    for (size_t i = 0; i < size && chunked_ok; i += step) {
        chunked_ok = chunked.feed(data + i, std::min(step, size - i), chunked_out);
        require(chunked.pending() <= kLimit + 32 + step);
    }
    chunked_ok = chunked_ok && chunked.finish();
    require(whole_ok == chunked_ok && whole.error() == chunked.error() && whole_out == chunked_out);
    require(whole.pending() == 0);  // finished: nothing held
    require_json_lines(whole_out);
}

// A container's KLV packet: lines for the whole sets at its start, the rest counted as left out.
void check_packet(const uint8_t* data, size_t size) {
    std::string out;
    const auto r = zarn::urlcam::append_packet_sets(out, data, size, 1, int64_t{42}, 0);
    require(r.skipped <= size && (r.skipped == 0) == r.problem.empty());
    require(r.sets == 0 || zarn::misb::starts_with_universal_key(data, size));
    require_json_lines(out);
}

zarn::urlcam::CameraShared& camera() {
    static auto* state = [] {
        zarn_log_set_stderr(0);
        auto* s = new zarn::urlcam::CameraShared();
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

    check_framing(data, size);
    check_stream(data, size);
    check_packet(data, size);
    return 0;
}
