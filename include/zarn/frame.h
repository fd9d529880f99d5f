/* Media frames: reference-counted objects (release with __ao2_cleanup_debug / __ao2_ref(frame, -1, ...)). */
#ifndef ZARN_FRAME_H
#define ZARN_FRAME_H

#include "common.h"

ZARN_BEGIN_DECLS

struct zarn_frame;

/* Frame kinds. */
#define ZARN_FRAME_RAW 0 /* raw picture or samples for an encoder */
#define ZARN_FRAME_VIDEO 1
#define ZARN_FRAME_AUDIO 10

/* Host codec codes. */
#define ZARN_CODEC_MJPEG 0
#define ZARN_CODEC_AAC 3
#define ZARN_CODEC_H264 4
#define ZARN_CODEC_H265 7

/* Data slots. */
#define ZARN_FRAME_SLOT_PAYLOAD 0   /* coded data */
#define ZARN_FRAME_SLOT_DECODED 1   /* decoded picture (an AVFrame) or samples */
#define ZARN_FRAME_SLOT_CONFIG 2    /* codec configuration (parameter sets, AudioSpecificConfig) */
#define ZARN_FRAME_SLOT_ANALYTICS 3 /* analytics text (a JSON array) */
#define ZARN_FRAME_SLOTS 4

/* Ownership modes of zarn_frame_set_data. */
#define ZARN_FRAME_DATA_BORROWED 0 /* the frame only points at the data */
#define ZARN_FRAME_DATA_HEAP 1     /* a __zarn_malloc block, freed by the frame */
#define ZARN_FRAME_DATA_AO2 2      /* an ao2 object whose reference the frame takes over */

/* Called when the frame is destroyed: (frame, the data given with it). */
typedef void (*zarn_frame_destructor_fn)(struct zarn_frame* frame, void* data);

/* New frame of a kind for a device (objid borrowed, copied; may be NULL). One reference. */
ZARN_API struct zarn_frame* zarn_frame_alloc(const char* objid, int kind);
ZARN_API int zarn_frame_get_type(const struct zarn_frame* frame);
ZARN_API void zarn_frame_set_objid(struct zarn_frame* frame, const char* objid);
ZARN_API const char* zarn_frame_get_objid(const struct zarn_frame* frame);
ZARN_API void zarn_frame_set_codec(struct zarn_frame* frame, int codec);
ZARN_API int zarn_frame_get_codec(const struct zarn_frame* frame);
/* Sets a slot's data (the previous data of the slot is released as its mode says). 0 or -1. */
ZARN_API int zarn_frame_set_data(struct zarn_frame* frame, int slot, void* data, size_t size, int mode);
/* Data of a slot (borrowed) and its size (size may be NULL); NULL when empty. */
ZARN_API void* zarn_frame_get_data(const struct zarn_frame* frame, int slot, size_t* size);
/* Registers a destructor (kind: 3, run once at destruction) with its data (kept). */
ZARN_API void zarn_frame_set_destructor(struct zarn_frame* frame, int kind,
                                        zarn_frame_destructor_fn destructor, void* data);
ZARN_API void zarn_frame_set_pts_usec(struct zarn_frame* frame, int64_t usec);
ZARN_API int64_t zarn_frame_get_pts_usec(const struct zarn_frame* frame);
ZARN_API void zarn_frame_set_pts(struct zarn_frame* frame, struct timeval pts);
ZARN_API struct timeval zarn_frame_get_pts(const struct zarn_frame* frame);
ZARN_API void zarn_frame_set_key(struct zarn_frame* frame, int key);
/* Non-zero for a key frame (set explicitly, or found in the payload for H.264/H.265/MJPEG). */
ZARN_API int zarn_frame_is_key(const struct zarn_frame* frame);
/* Chains: a frame may carry a following frame (next transferred). */
ZARN_API void zarn_frame_set_next(struct zarn_frame* frame, struct zarn_frame* next);
ZARN_API struct zarn_frame* zarn_frame_get_next(const struct zarn_frame* frame);
ZARN_API struct zarn_frame* zarn_frame_get_last(struct zarn_frame* frame);

/* Name of a host codec code ("h264", "h265", "mjpeg", "aac"; "unknown"). */
ZARN_API const char* zarn_codec_to_string(int codec);

ZARN_END_DECLS

#endif
