// Media frames: an ao2 object holding a C++ record (slots, destructors, chain, time).
#include <array>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "media/nal.hpp"
#include "zarn/ao2.h"
#include "zarn/frame.h"
#include "zarn/memory.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

struct Slot {
    void* data = nullptr;
    size_t size = 0;
    int mode = ZARN_FRAME_DATA_BORROWED;
};

struct Destructor {
    zarn_frame_destructor_fn fn;
    void* data;
};

void release_data(void* data, int mode) {
    if (!data) return;
    switch (mode) {
        case ZARN_FRAME_DATA_HEAP:
            __zarn_free(data, __FILE__, __LINE__, __func__);
            break;
        case ZARN_FRAME_DATA_AO2:
            __ao2_ref(data, -1, "frame slot", __FILE__, __LINE__, __func__);
            break;
        case ZARN_FRAME_DATA_AVFRAME: {
            auto* f = static_cast<AVFrame*>(data);
            av_frame_free(&f);
            break;
        }
        default:
            break;  // borrowed
    }
}

bool valid_mode(int mode) {
    return mode >= ZARN_FRAME_DATA_BORROWED && mode <= ZARN_FRAME_DATA_AVFRAME;
}

}  // namespace

struct zarn_frame {
    int kind = ZARN_FRAME_VIDEO;
    int codec = -1;
    int key = -1;  // -1: not set, look at the payload
    bool has_objid = false;
    std::string objid;
    int64_t pts_usec = 0;
    std::array<Slot, ZARN_FRAME_SLOTS> slots{};
    std::vector<Destructor> destructors;
    zarn_frame* next = nullptr;

    ~zarn_frame() {
        for (const auto& d : destructors) d.fn(this, d.data);
        for (auto& s : slots) release_data(s.data, s.mode);
        release_chain();
    }

    // Drops the following frames one by one instead of recursively, so that a long chain cannot exhaust the
    // stack: a following frame whose only reference is ours is unhooked from its own next before it goes.
    void release_chain() {
        zarn_frame* p = std::exchange(next, nullptr);
        while (p && ao2_ref_count(p) == 1) {
            zarn_frame* after = std::exchange(p->next, nullptr);
            __ao2_ref(p, -1, "frame chain", __FILE__, __LINE__, __func__);
            p = after;
        }
        if (p) __ao2_ref(p, -1, "frame chain", __FILE__, __LINE__, __func__);
    }
};

namespace {

void destroy_frame(void* obj) {
    static_cast<zarn_frame*>(obj)->~zarn_frame();
}

bool valid_slot(int slot) {
    return slot >= 0 && slot < ZARN_FRAME_SLOTS;
}

}  // namespace

extern "C" {

ZARN_API struct zarn_frame* zarn_frame_alloc(const char* objid, int kind) {
    void* mem = __ao2_alloc(sizeof(zarn_frame), destroy_frame, 0, "frame", __FILE__, __LINE__, __func__);
    if (!mem) return nullptr;
    zarn_frame* frame;
    try {
        frame = new (mem) zarn_frame();
        frame->kind = kind;
        if (objid) {
            frame->objid = objid;
            frame->has_objid = true;
        }
    } catch (const std::exception&) {
        // The record was constructed (only the text failed): the destructor releases it with the object.
        __ao2_ref(mem, -1, "frame", __FILE__, __LINE__, __func__);
        return nullptr;
    }
    return frame;
}

ZARN_API int zarn_frame_get_kind(const struct zarn_frame* frame) {
    return frame ? frame->kind : -1;
}

ZARN_API int zarn_frame_get_type(const struct zarn_frame* frame) {
    if (!frame) return -1;
    return frame->kind == ZARN_FRAME_AUDIO ? 1 : 0;
}

ZARN_API void zarn_frame_set_objid(struct zarn_frame* frame, const char* objid) {
    if (!frame) return;
    try {
        frame->objid = objid ? objid : "";
        frame->has_objid = objid != nullptr;
    } catch (const std::exception&) {
        frame->objid.clear();
        frame->has_objid = false;
    }
}

ZARN_API const char* zarn_frame_get_objid(const struct zarn_frame* frame) {
    return frame && frame->has_objid ? frame->objid.c_str() : nullptr;
}

ZARN_API void zarn_frame_set_codec(struct zarn_frame* frame, int codec) {
    if (frame) frame->codec = codec;
}

ZARN_API int zarn_frame_get_codec(const struct zarn_frame* frame) {
    return frame ? frame->codec : -1;
}

ZARN_API int zarn_frame_set_data(struct zarn_frame* frame, int slot, void* data, size_t size, int mode) {
    if (!frame || !valid_slot(slot) || !valid_mode(mode)) return -1;
    Slot& s = frame->slots[slot];
    // The same block or picture given again must not be freed under the new owner; a second transferred ao2
    // reference replaces the first.
    const bool same_owned =
        data && data == s.data && (s.mode == ZARN_FRAME_DATA_HEAP || s.mode == ZARN_FRAME_DATA_AVFRAME);
    if (!same_owned) release_data(s.data, s.mode);
    s.data = data;
    s.size = data ? size : 0;
    s.mode = data ? mode : ZARN_FRAME_DATA_BORROWED;
    return 0;
}

ZARN_API void* zarn_frame_get_data(const struct zarn_frame* frame, int slot, size_t* size) {
    if (!frame || !valid_slot(slot)) {
        if (size) *size = 0;
        return nullptr;
    }
    const Slot& s = frame->slots[slot];
    if (size) *size = s.size;
    return s.data;
}

ZARN_API int zarn_frame_set_destructor(struct zarn_frame* frame, int kind,
                                       zarn_frame_destructor_fn destructor, void* data) {
    if (!frame || !destructor) return -1;
    (void)kind;  // every kind runs once at destruction
    try {
        frame->destructors.push_back({destructor, data});
    } catch (const std::exception&) {
        return -1;
    }
    return 0;
}

ZARN_API void zarn_frame_set_pts_usec(struct zarn_frame* frame, int64_t usec) {
    if (frame) frame->pts_usec = usec;
}

ZARN_API int64_t zarn_frame_get_pts_usec(const struct zarn_frame* frame) {
    return frame ? frame->pts_usec : 0;
}

ZARN_API void zarn_frame_set_pts(struct zarn_frame* frame, struct timeval pts) {
    if (frame) frame->pts_usec = static_cast<int64_t>(pts.tv_sec) * 1000000 + pts.tv_usec;
}

ZARN_API struct timeval zarn_frame_get_pts(const struct zarn_frame* frame) {
    timeval tv{};
    if (!frame) return tv;
    int64_t sec = frame->pts_usec / 1000000;
    int64_t usec = frame->pts_usec % 1000000;
    if (usec < 0) {  // floor, so that tv_usec stays in 0..999999
        usec += 1000000;
        sec -= 1;
    }
    tv.tv_sec = static_cast<time_t>(sec);
    tv.tv_usec = static_cast<suseconds_t>(usec);
    return tv;
}

ZARN_API void zarn_frame_set_key(struct zarn_frame* frame, int key) {
    if (frame) frame->key = key != 0 ? 1 : 0;
}

ZARN_API int zarn_frame_is_key(const struct zarn_frame* frame) {
    if (!frame || frame->kind == ZARN_FRAME_AUDIO) return 0;
    if (frame->key >= 0) return frame->key;
    const Slot& payload = frame->slots[ZARN_FRAME_SLOT_PAYLOAD];
    const auto* data = static_cast<const uint8_t*>(payload.data);
    switch (frame->codec) {
        case ZARN_CODEC_MJPEG:
            return 1;
        case ZARN_CODEC_H264:
            return data && zarn::media::h264_access_unit_is_key(data, payload.size) ? 1 : 0;
        case ZARN_CODEC_H265:
            return data && zarn::media::h265_access_unit_is_key(data, payload.size) ? 1 : 0;
        default:
            return 0;
    }
}

ZARN_API int zarn_frame_set_next(struct zarn_frame* frame, struct zarn_frame* next) {
    if (!frame) return -1;
    for (const zarn_frame* p = next; p; p = p->next)
        if (p == frame) return -1;
    zarn_frame* old = std::exchange(frame->next, next);
    __ao2_cleanup_debug(old, "frame chain", __FILE__, __LINE__, __func__);
    return 0;
}

ZARN_API struct zarn_frame* zarn_frame_get_next(const struct zarn_frame* frame) {
    return frame ? frame->next : nullptr;
}

ZARN_API struct zarn_frame* zarn_frame_get_last(struct zarn_frame* frame) {
    if (!frame) return nullptr;
    while (frame->next) frame = frame->next;
    return frame;
}

ZARN_API const char* zarn_codec_to_string(int codec) {
    switch (codec) {
        case ZARN_CODEC_MJPEG:
            return "mjpeg";
        case ZARN_CODEC_AAC:
            return "aac";
        case ZARN_CODEC_H264:
            return "h264";
        case ZARN_CODEC_H265:
            return "h265";
        default:
            return "unknown";
    }
}

}  // extern "C"
