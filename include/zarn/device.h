/* The device interface a plug-in registers for one kind of device, and the records its callbacks exchange
 * with the host.
 *
 * Threads. For each configured device the host calls:
 *   init     on the device's own thread, before its loop; returns the device state.
 *   loop     on the device's own thread; runs until the stop flag is set or the device fails.
 *   stop     from another host thread, at any time while init's state exists (also before loop starts and
 *            while loop runs): it only sets the state's stop flag (and may interrupt blocking I/O), returns
 *            at once, and may run concurrently with loop, control and stats.
 *   control  from another host thread while loop runs; may run concurrently with loop, stats and stop.
 *   stats    from another host thread while loop runs; may run concurrently with loop, control and stop.
 *   destroy  on the device's own thread, after loop has returned and after every stop/control/stats call on
 *            that state has returned; never concurrently with anything else on the state.
 *   probe, discovery  on any host thread with a private working state, also while devices of the same kind
 *            run; they share nothing with device states.
 * So every field that stop, control or stats touch must be an atomic (or otherwise synchronised) field.
 *
 * Runs. When loop returns and the device was not asked to stop, the host starts it again after a back-off
 * (1 s after a run of at least 10 s; quick failures back off doubling up to 30 s). A kind whose record sets
 * ZARN_DEVICE_FLAG_RERUN gets loop called again on the same state (what the state holds, such as ongoing
 * event occurrences or a session, carries over); without the flag the host calls destroy, then init and loop
 * anew (one loop run per state). */
#ifndef ZARN_DEVICE_H
#define ZARN_DEVICE_H

#include "common.h"
#include "config.h"

ZARN_BEGIN_DECLS

#define ZARN_DEVICE_CAMERA 1
#define ZARN_DEVICE_SENSOR 3
#define ZARN_DEVICE_GATEWAY 17

/* Device-interface flags: loop may run again on the same state after it returned. */
#define ZARN_DEVICE_FLAG_RERUN 0x1u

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

/* Control message: type 1 carries an int32_t* (new verbose flag); type 2 a struct zarn_json** (an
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
    unsigned int flags; /* ZARN_DEVICE_FLAG_* */
    void* reserved[3];  /* host fields, zero */
};

/* iface kept until unregistered. 0 or -1 (a name already registered, or a required callback missing). */
ZARN_API int zarn_device_interface_register(struct zarn_device_interface* iface);
/* Withdraws iface if it is the one registered under its name; anything else is left alone. */
ZARN_API void zarn_device_interface_unregister(struct zarn_device_interface* iface);
/* Registered interface by name (borrowed, valid while its plug-in stays loaded) or NULL. */
ZARN_API struct zarn_device_interface* zarn_device_interface_find(const char* name);

ZARN_END_DECLS

#endif
