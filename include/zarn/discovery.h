/* What probe and discovery return: discovery items (with their text fields and stream-format lists) and
 * discovery results. */
#ifndef ZARN_DISCOVERY_H
#define ZARN_DISCOVERY_H

#include "common.h"
#include "config.h"

ZARN_BEGIN_DECLS

/* ---- string fields (texts of host records that grow in place when they can) ---- */
struct zarn_string_field_mgr {
    void* pool; /* host */
};
/* The shared empty text of unset fields. */
ZARN_API extern const char zarn_string_field_empty[];
/* 0 when *field's own storage can hold `needed` bytes, else -1. */
ZARN_API int __zarn_string_field_ptr_grow(struct zarn_string_field_mgr* mgr, size_t needed,
                                          const char** field);
/* New storage of `needed` bytes owned by mgr, or NULL. */
ZARN_API char* __zarn_string_field_alloc_space(struct zarn_string_field_mgr* mgr, size_t needed);
/* Releases a field's storage (the shared empty text is left alone). */
ZARN_API void __zarn_string_field_release_active(struct zarn_string_field_mgr* mgr, const char* ptr);
/* Releases every storage of mgr (the record's destructor). */
ZARN_API void __zarn_string_field_free_all(struct zarn_string_field_mgr* mgr);
/* Sets *field to a copy of data (borrowed; NULL or "" gives the shared empty text). 0, or -1 when no storage
 * could be had (the field keeps its text). */
ZARN_API int __zarn_string_field_set(struct zarn_string_field_mgr* mgr, const char** field, const char* data);
#define zarn_string_field_set(obj, field, data) \
    __zarn_string_field_set(&(obj)->__field_mgr, &(obj)->field, (data))

/* ---- stream-format entries ---- */
struct zarn_stream_format {
    char codec[16]; /* codec name, NUL-terminated */
    int32_t width;
    int32_t height;
    float framerate;
    int32_t sample_rate;
    int32_t channels;
    int32_t bitrate;     /* host */
    int32_t reserved[6]; /* host */
    char transport[16];  /* "tcp", "udp" */
};
/* Growable array of entry pointers; the plug-in grows it (new capacity 2n + 2, __zarn_calloc) and the item
 * owns the array and the entries. */
struct zarn_stream_format_list {
    struct zarn_stream_format** elems;
    size_t max;
    size_t current;
};
/* Appends a list entry (transferred), growing the list as the contract says. 0 or -1. */
ZARN_API int zarn_stream_format_list_append(struct zarn_stream_format_list* list,
                                            struct zarn_stream_format* entry);

/* ---- discovery ---- */
/* A reference-counted object; release with __ao2_ref(item, -1, ...). */
struct zarn_discovery_item {
    struct zarn_string_field_mgr __field_mgr;
    const char* type; /* device kind ("URL", "ONBOARD", "Hikvision", ...) */
    const char* name; /* name or model */
    const char* firmware;
    const char* serial;
    struct zarn_category* vars; /* result attributes (owned) */
    struct zarn_stream_format_list video_formats;
    struct zarn_stream_format_list audio_formats;
    uint8_t* snapshot; /* __zarn_malloc block owned by the item, or NULL */
    size_t snapshot_len;
    struct zarn_discovery_item* next; /* chain of a discovery result (the result holds a reference of each) */
};
struct zarn_discovery_result {
    struct zarn_discovery_item* head;
    struct zarn_discovery_item* tail;
};

/* New item with one reference (type borrowed, may be NULL); NULL on failure. */
ZARN_API struct zarn_discovery_item* zarn_discovery_item_alloc(const char* type);
/* New empty result (ao2 object); items are chained with head/tail/next and each link holds a reference. */
ZARN_API struct zarn_discovery_result* zarn_discovery_result_alloc(void);

ZARN_END_DECLS

#endif
