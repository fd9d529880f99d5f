/* The plug-in contract: module information record, device interface record, CLI entries, discovery items and
 * stream-format entries, and the registration operations. */
#ifndef ZARN_MODULE_H
#define ZARN_MODULE_H

#include <string.h>

#include "common.h"
#include "config.h"

ZARN_BEGIN_DECLS

/* ---- module information record ---- */
#define ZARN_MODFLAG_LOAD_ORDER 2
#define ZARN_MODULE_BUILDOPT_SUM "da6642af068ee5e6490c5b1d2cc1d238"
#define ZARN_MODPRI_DEVICE_DRIVER 40
#define ZARN_MODULE_SUPPORT_EXTENDED 2

struct zarn_module_info {
    void* self;              /* the host stores the module's handle here at registration */
    int (*load)(void);       /* required */
    int (*reload)(void);     /* optional */
    int (*unload)(void);     /* required */
    const char* name;        /* required: the module name, e.g. "mod_hiksensor" */
    const char* description; /* required */
    unsigned int flags;      /* ZARN_MODFLAG_LOAD_ORDER */
    char buildopt_sum[33];   /* must equal ZARN_MODULE_BUILDOPT_SUM */
    unsigned char load_pri;  /* ZARN_MODPRI_DEVICE_DRIVER */
    const char* requirement; /* "extconfig" */
    void* reserved[6];       /* host fields, zero */
    int support_level;       /* ZARN_MODULE_SUPPORT_EXTENDED */
};

/* Called by a plug-in's load-time constructor (info kept until zarn_module_unregister). */
ZARN_API void zarn_module_register(struct zarn_module_info* info);
ZARN_API void zarn_module_unregister(struct zarn_module_info* info);

/* ---- device interface record ---- */
#define ZARN_DEVICE_CAMERA 1
#define ZARN_DEVICE_SENSOR 3
#define ZARN_DEVICE_GATEWAY 17

struct zarn_frame;
struct zarn_discovery_item;
struct zarn_discovery_result;

/* Four 8-byte statistics slots returned by value. */
union zarn_stats_slot {
    int64_t i;
    uint64_t u;
    double d;
};
struct zarn_device_stats {
    union zarn_stats_slot slot[4];
};

/* Control message: type 1 carries an int* (new verbose flag); type 2 a struct zarn_json** (an
 * acknowledgement). */
#define ZARN_CONTROL_VERBOSE 1
#define ZARN_CONTROL_ACKNOWLEDGE 2
struct zarn_control_msg {
    int32_t type;
    void* data; /* borrowed */
};

/* Deliver callback: frame borrowed (NULL is a sign of life); a receiver that keeps it takes a reference. */
typedef void (*zarn_deliver_fn)(struct zarn_frame* frame, void* deliver_data);

struct zarn_device_interface {
    int type;
    const char* name;
    /* Optional: a new discovery result (caller releases it). */
    struct zarn_discovery_result* (*discovery)(void);
    /* Optional: args borrowed; returns a new item (or NULL); on failure *error gets a __zarn_strdup text. */
    struct zarn_discovery_item* (*probe)(struct zarn_variable* args, char** error);
    /* Required: attrs and objid are kept alive by the host until destroy. 0 with *state set, or -1. */
    int (*init)(struct zarn_variable* attrs, const char* objid, void** state);
    /* Required: runs on the device's own thread until stopped or failed. 0, or negative on failure. */
    int (*loop)(void* state, zarn_deliver_fn deliver, void* deliver_data);
    /* Optional. 0, or -1 with *error set. */
    int (*control)(void* state, struct zarn_control_msg* msg, char** error);
    /* Optional. */
    struct zarn_device_stats (*stats)(void* state);
    /* Required: may be called from any thread while loop runs. */
    void (*stop)(void* state);
    /* Required: releases the state; called after loop has returned. */
    void (*destroy)(void* state);
    void* reserved[4]; /* host fields, zero */
};

/* iface kept until unregistered. 0 or -1 (a name already registered). */
ZARN_API int zarn_device_interface_register(struct zarn_device_interface* iface);
ZARN_API void zarn_device_interface_unregister(struct zarn_device_interface* iface);
/* Registered interface by name (borrowed) or NULL. */
ZARN_API struct zarn_device_interface* zarn_device_interface_find(const char* name);

/* ---- CLI ---- */
#define CLI_INIT (-2)
#define CLI_GENERATE (-3)
#define CLI_SUCCESS ((char*)0)
#define CLI_SHOWUSAGE ((char*)1)
#define CLI_FAILURE ((char*)2)

struct zarn_cli_args {
    int fd;
    int argc;
    const char* const* argv; /* the command's words first */
    const char* line;
    const char* word;
    int pos;
    int n;
};

struct zarn_cli_entry;
typedef char* (*zarn_cli_handler_fn)(struct zarn_cli_entry* e, int cmd, struct zarn_cli_args* a);

struct zarn_cli_entry {
    const char* cmda[16]; /* host: the command's words */
    const char* summary;  /* set statically */
    const char* usage;    /* set by the handler at CLI_INIT */
    int inuse;            /* host */
    void* module;         /* host */
    char* _full_cmd;      /* host */
    int cmdlen;           /* host */
    int args;             /* host */
    const char* command;  /* set by the handler at CLI_INIT */
    zarn_cli_handler_fn handler;
    void* reserved[4]; /* host */
};

/* entries kept until unregistered. 0 or -1. */
ZARN_API int __zarn_cli_register_multiple(struct zarn_cli_entry* e, int len, void* module);
ZARN_API int zarn_cli_unregister_multiple(struct zarn_cli_entry* e, int len);
/* Runs a command given as words (words borrowed); output goes to fd. Returns the handler's result code (0, 1
 * for usage, 2 failure), or -1 when no command matches. */
ZARN_API int zarn_cli_command_words(int fd, int argc, const char* const* argv);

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

static inline void __zarn_string_field_set(struct zarn_string_field_mgr* mgr, const char** field,
                                           const char* data) {
    if (!data || !*data) {
        __zarn_string_field_release_active(mgr, *field);
        *field = zarn_string_field_empty;
        return;
    }
    size_t needed = strlen(data) + 1;
    if (__zarn_string_field_ptr_grow(mgr, needed, field) == 0) {
        memmove((char*)*field, data, needed);
        return;
    }
    char* space = __zarn_string_field_alloc_space(mgr, needed);
    if (!space) return;
    memcpy(space, data, needed);
    __zarn_string_field_release_active(mgr, *field);
    *field = space;
}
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
/* Appends a list entry (transferred), growing the list as the contract says. 0 or -1. */
ZARN_API int zarn_stream_format_list_append(struct zarn_stream_format_list* list,
                                            struct zarn_stream_format* entry);

/* ---- optional functions ---- */
typedef int (*zarn_optional_fn)(void);
/* Points *slot at the host's implementation of symname when there is one, else at stub. symname, module:
 * borrowed; slot kept until unuse. */
ZARN_API void zarn_optional_api_use(const char* symname, zarn_optional_fn* slot, zarn_optional_fn stub,
                                    const char* module);
ZARN_API void zarn_optional_api_unuse(const char* symname, zarn_optional_fn* slot, const char* module);
/* Host side: offers an implementation (NULL withdraws it); every slot in use is updated. */
ZARN_API void zarn_optional_api_provide(const char* symname, zarn_optional_fn impl);

ZARN_END_DECLS

#endif
