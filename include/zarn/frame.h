/*
 * Media frames: reference-counted host objects (one reference from zarn_frame_alloc; release with
 * __ao2_cleanup_debug or __ao2_ref(frame, -1, ...)). A frame may be released from any thread; its other
 * operations belong to whoever holds it at the time (no lock).
 */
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
#define ZARN_FRAME_SLOT_DECODED 1   /* decoded picture or samples (an AVFrame) */
#define ZARN_FRAME_SLOT_CONFIG 2    /* codec configuration (parameter sets, AudioSpecificConfig) */
#define ZARN_FRAME_SLOT_ANALYTICS 3 /* analytics text (a JSON array) */
#define ZARN_FRAME_SLOTS 4

/* Ownership modes of zarn_frame_set_data. */
#define ZARN_FRAME_DATA_BORROWED 0 /* the frame only points at the data (kept alive by the caller) */
#define ZARN_FRAME_DATA_HEAP 1     /* a __zarn_malloc block, transferred: freed by the frame */
#define ZARN_FRAME_DATA_AO2 2      /* an ao2 object whose reference is transferred: dropped by the frame */
#define ZARN_FRAME_DATA_AVFRAME 3  /* an FFmpeg AVFrame, transferred: freed with av_frame_free */

/* Destructor kind of zarn_frame_set_destructor. */
#define ZARN_FRAME_DESTRUCTOR_ON_FREE 3

/* Called once when the frame is destroyed: (frame, the data given with it). The frame is still whole then
 * (slots, objid, next), and must not be referenced again. */
typedef void (*zarn_frame_destructor_fn)(struct zarn_frame* frame, void* data);

/* New frame of a kind (ZARN_FRAME_RAW, _VIDEO, _AUDIO) for a device (objid borrowed, copied; may be NULL).
 * One reference; NULL on failure. */
ZARN_API struct zarn_frame* zarn_frame_alloc(const char* objid, int kind);
/* Kind given to zarn_frame_alloc. */
ZARN_API int zarn_frame_get_kind(const struct zarn_frame* frame);
/* Media type in FFmpeg's numbering: 1 (AVMEDIA_TYPE_AUDIO) for an audio frame, 0 (AVMEDIA_TYPE_VIDEO) for
 * video and raw pictures; -1 for NULL. */
ZARN_API int zarn_frame_get_type(const struct zarn_frame* frame);
/* objid: borrowed, copied; NULL clears it. */
ZARN_API void zarn_frame_set_objid(struct zarn_frame* frame, const char* objid);
/* Borrowed text valid while the frame lives and its objid is not set again; NULL when none. */
ZARN_API const char* zarn_frame_get_objid(const struct zarn_frame* frame);
ZARN_API void zarn_frame_set_codec(struct zarn_frame* frame, int codec);
/* Codec code, -1 until set. */
ZARN_API int zarn_frame_get_codec(const struct zarn_frame* frame);
/* Sets a slot's data with an ownership mode (above); the previous data of the slot is released as its own
 * mode says (not when it is the same block or AVFrame given again). NULL data empties the slot. 0, or -1 for
 * a bad slot or mode (then nothing is taken over). */
ZARN_API int zarn_frame_set_data(struct zarn_frame* frame, int slot, void* data, size_t size, int mode);
/* Data of a slot (borrowed, valid while the frame holds it) and its size (size may be NULL); NULL when
 * empty. */
ZARN_API void* zarn_frame_get_data(const struct zarn_frame* frame, int slot, size_t* size);
/* Registers a destructor (kind ZARN_FRAME_DESTRUCTOR_ON_FREE) with its data (kept). Destructors run once, in
 * the order registered, when the last reference goes, before the slots are released. 0, or -1 (NULL
 * destructor, or out of memory). */
ZARN_API int zarn_frame_set_destructor(struct zarn_frame* frame, int kind,
                                       zarn_frame_destructor_fn destructor, void* data);
/* Time in microseconds since the epoch (0 until set). */
ZARN_API void zarn_frame_set_pts_usec(struct zarn_frame* frame, int64_t usec);
ZARN_API int64_t zarn_frame_get_pts_usec(const struct zarn_frame* frame);
/* The same time as seconds and microseconds (tv_usec in 0..999999, also for times before the epoch). */
ZARN_API void zarn_frame_set_pts(struct zarn_frame* frame, struct timeval pts);
ZARN_API struct timeval zarn_frame_get_pts(const struct zarn_frame* frame);
/* Marks the frame as a key frame (non-zero) or not (0), overriding what its payload says. */
ZARN_API void zarn_frame_set_key(struct zarn_frame* frame, int key);
/* 1 for a key frame, else 0. Audio frames: 0. Video: the value set with zarn_frame_set_key, or else found in
 * the payload (slot 0): H.264 IDR slice, H.265 IRAP picture; MJPEG frames are always key frames. */
ZARN_API int zarn_frame_is_key(const struct zarn_frame* frame);
/* Chains: a frame may carry a following frame. next: transferred on success (NULL drops the current next).
 * 0, or -1 when linking would make a cycle (next's chain reaches frame); the reference then stays with the
 * caller. A previous next of frame is released. */
ZARN_API int zarn_frame_set_next(struct zarn_frame* frame, struct zarn_frame* next);
/* Following frame (borrowed) or NULL. */
ZARN_API struct zarn_frame* zarn_frame_get_next(const struct zarn_frame* frame);
/* Last frame of the chain starting at frame (borrowed; frame itself when it has no next). */
ZARN_API struct zarn_frame* zarn_frame_get_last(struct zarn_frame* frame);

/* Name of a host codec code ("h264", "h265", "mjpeg", "aac"; "unknown"). Static text. */
ZARN_API const char* zarn_codec_to_string(int codec);

ZARN_END_DECLS

#endif
