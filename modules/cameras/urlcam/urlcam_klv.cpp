// KLV metadata packets: decoding each local set and collecting its analytics record until the next video
// frame.
#include "urlcam_klv.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "klv_record.hpp"
#include "misb/klv_framing.hpp"
#include "zarn/zarn.h"

namespace zarn::urlcam {
namespace {

std::string hex_dump(const uint8_t* data, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 3);
    for (size_t i = 0; i < size; ++i) {
        text.push_back(kDigits[data[i] >> 4]);
        text.push_back(kDigits[data[i] & 0x0F]);
        text.push_back(' ');
    }
    return text;
}

int64_t record_time(const CameraShared& state, int stream_index) {
    return state.klv_clock ? state.klv_clock(stream_index) : static_cast<int64_t>(get_timestamp());
}

// Appends n bytes to a host string, growing it to at least twice its capacity when it is full (records arrive
// one after another until the next video frame). False, with the text unchanged, when it cannot grow.
bool append_text(zarn_str** s, const char* text, size_t n) {
    const size_t used = (*s)->used;
    const size_t needed = used + n + 1;
    if ((*s)->len < needed && _zarn_str_make_space(s, std::max(needed, 2 * (*s)->len), ZARN_POS) != 0)
        return false;
    std::memcpy((*s)->str + used, text, n);
    (*s)->used = used + n;
    (*s)->str[used + n] = '\0';
    return true;
}

// Appends the record of the items now in the state to ana_str (a string that cannot grow keeps its text).
void collect_record(CameraShared& state, int64_t time_us) {
    const char prefix = zarn_str_strlen(state.ana_str) ? ',' : '[';
    state.klv_record.clear();
    if (append_klv_record(state.klv_record, prefix, state.klv_items.data(), time_us))
        append_text(&state.ana_str, state.klv_record.data(), state.klv_record.size());
}

}  // namespace

CameraShared::CameraShared() : ana_str(zarn_str_create(0)) {
    if (!ana_str) throw std::bad_alloc();
}

CameraShared::~CameraShared() {
    release_klv_items();
    zarn_free(ana_str);
}

void CameraShared::release_klv_items() noexcept {
    for (klv_item*& item : klv_items) {
        if (item) zarn_std_free(item);
        item = nullptr;
    }
}

void process_klv(CameraShared& state, const uint8_t* data, int size, int stream_index) {
    if (state.verbose_on())
        zarn_verbose("[%08llx] KLV%d, size: %d, data: '%s'\n", objid_number(state.objid), stream_index, size,
                     hex_dump(data, data && size > 0 ? static_cast<size_t>(size) : 0).c_str());
    if (!data || size <= MISB_KEY_SIZE) return;

    size_t remaining = static_cast<size_t>(size);
    size_t pos = 0;
    do {
        if (!misb::starts_with_universal_key(data + pos, remaining)) break;
        const int rc = unpack_misb(data + pos, remaining, state.klv_items.data());
        zarn_debug(10, "[%08llx] unpack_misb() return %d, pkt->size=%d, pos=%zu\n", objid_number(state.objid),
                   rc, size, pos);
        // Whatever the result, the items decoded so far make a record.
        collect_record(state, record_time(state, stream_index));
        remaining = rc < 1 ? 0 : remaining - static_cast<size_t>(rc);
        state.release_klv_items();
        pos = static_cast<size_t>(size) - remaining;
    } while (remaining > MISB_KEY_SIZE);
}

}  // namespace zarn::urlcam
