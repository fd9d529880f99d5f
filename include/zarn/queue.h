/* Thread-safe queues and object pools. */
#ifndef ZARN_QUEUE_H
#define ZARN_QUEUE_H

#include "common.h"

ZARN_BEGIN_DECLS

struct zarn_queue;

/* New queue. flags: 0. max_items: 0 for no limit. reserved: 0. timeout_ms: how long zarn_queue_dequeue_all
 * waits when asked to (-1: until an item arrives or the queue is destroyed). */
ZARN_API struct zarn_queue* zarn_queue_create(int flags, size_t max_items, int reserved, int timeout_ms);
/* Destroys the queue; waiting callers return. Items still queued are released with __ao2_ref(item, -1) when
 * they are host objects the caller enqueued (an enqueue takes its own reference). */
ZARN_API void zarn_queue_destroy(struct zarn_queue* queue);
/* Adds an ao2 object (the queue takes its own reference). 0, or -1 with errno set (ENOSPC when full, EINVAL).
 */
ZARN_API int zarn_queue_enqueue(struct zarn_queue* queue, void* item, int flags);
/* Takes up to *count items (their references move to the caller) into items, in order, and stores the number
 * taken in *count. With *wait non-zero it waits (the queue's time-out) while the queue is empty. 0, or -1
 * with errno set (ETIMEDOUT after the time-out with nothing taken, ECANCELED when the queue is being
 * destroyed). */
ZARN_API int zarn_queue_dequeue_all(struct zarn_queue* queue, void** items, size_t* count, int* wait);
ZARN_API size_t zarn_queue_count(struct zarn_queue* queue);
/* Wakes every waiter (they return with what is there). */
ZARN_API void zarn_queue_wake(struct zarn_queue* queue);

struct zarn_objectpool;
/* Makes a new record (returned, owned by the pool from then on), or NULL. user_data: the pool's. */
typedef void* (*zarn_objectpool_create_fn)(void* user_data);
/* Releases a record made by the create callback. */
typedef void (*zarn_objectpool_destroy_fn)(void* record);

/* New pool named `name` holding at most `size` records, made on demand by `create`. flags: 0. user_data: kept
 * and passed to `create`. NULL on failure. Pop and return are safe from any thread. */
ZARN_API struct zarn_objectpool* zarn_objectpool_create(const char* name, size_t size,
                                                        zarn_objectpool_create_fn create,
                                                        zarn_objectpool_destroy_fn destroy, int flags,
                                                        void* user_data);
/* Takes a free record into *record, waiting at most `timeout` for one to come back. 0, or -1 with errno set
 * (ETIMEDOUT when none came back in time, ENOMEM when a record could not be made). */
ZARN_API int zarn_objectpool_pop(struct zarn_objectpool* pool, void** record, struct timeval timeout);
/* Gives a record back (from any thread). */
ZARN_API void zarn_objectpool_return(struct zarn_objectpool* pool, void* record);
/* Destroys *pool (and sets it to NULL): free records are released now, records still out when they return. */
ZARN_API void zarn_objectpool_destroy(struct zarn_objectpool** pool);

ZARN_END_DECLS

#endif
