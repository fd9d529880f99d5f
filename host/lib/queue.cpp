// Thread-safe queues of ao2 objects, and object pools.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "host_internal.hpp"
#include "zarn/ao2.h"
#include "zarn/logger.h"
#include "zarn/queue.h"

struct zarn_queue {
    std::mutex mutex;  // guards items, closing, waiters
    std::condition_variable cv;
    std::deque<void*> items;
    size_t max_items = 0;
    int timeout_ms = -1;
    bool closing = false;
    int waiters = 0;
};

struct zarn_objectpool {
    std::mutex mutex;  // guards free_records, made, out, destroyed
    std::condition_variable cv;
    std::string name;
    size_t capacity = 0;
    zarn_objectpool_create_fn create = nullptr;
    zarn_objectpool_destroy_fn destroy = nullptr;
    void* user_data = nullptr;
    std::vector<void*> free_records;
    size_t made = 0;
    size_t out = 0;
    bool destroyed = false;
};

namespace {

void release_pool(zarn_objectpool* pool) {
    for (void* r : pool->free_records)
        if (pool->destroy) pool->destroy(r);
    delete pool;
}

}  // namespace

namespace zarn::host {
int queue_waiters(zarn_queue* queue) {
    std::lock_guard lock(queue->mutex);
    return queue->waiters;
}
}  // namespace zarn::host

extern "C" {

ZARN_API struct zarn_queue* zarn_queue_create(int, size_t max_items, int, int timeout_ms) {
    auto* q = new (std::nothrow) zarn_queue();
    if (!q) return nullptr;
    q->max_items = max_items;
    q->timeout_ms = timeout_ms;
    return q;
}

ZARN_API void zarn_queue_destroy(struct zarn_queue* queue) {
    if (!queue) return;
    std::deque<void*> left;
    {
        std::unique_lock lock(queue->mutex);
        queue->closing = true;
        queue->cv.notify_all();
        // Waiters must leave before the queue's memory goes.
        queue->cv.wait(lock, [&] { return queue->waiters == 0; });
        left.swap(queue->items);
    }
    for (void* item : left) __ao2_cleanup_debug(item, "queue destroy", __FILE__, __LINE__, __func__);
    delete queue;
}

ZARN_API int zarn_queue_enqueue(struct zarn_queue* queue, void* item, int) {
    if (!queue || !item) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard lock(queue->mutex);
    if (queue->closing) {
        errno = ECANCELED;
        return -1;
    }
    if (queue->max_items && queue->items.size() >= queue->max_items) {
        errno = ENOSPC;
        return -1;
    }
    if (__ao2_ref(item, +1, "queue enqueue", __FILE__, __LINE__, __func__) < 0) {
        errno = EINVAL;
        return -1;
    }
    queue->items.push_back(item);
    queue->cv.notify_one();
    return 0;
}

ZARN_API int zarn_queue_dequeue_all(struct zarn_queue* queue, void** items, size_t* count, int* wait) {
    if (!queue || !items || !count) {
        errno = EINVAL;
        return -1;
    }
    size_t room = *count;
    *count = 0;
    std::unique_lock lock(queue->mutex);
    if (wait && *wait && queue->items.empty() && !queue->closing) {
        ++queue->waiters;
        auto ready = [&] { return !queue->items.empty() || queue->closing; };
        if (queue->timeout_ms < 0)
            queue->cv.wait(lock, ready);
        else
            queue->cv.wait_for(lock, std::chrono::milliseconds(queue->timeout_ms), ready);
        --queue->waiters;
        if (queue->closing) queue->cv.notify_all();
    }
    while (*count < room && !queue->items.empty()) {
        items[(*count)++] = queue->items.front();
        queue->items.pop_front();
    }
    if (*count == 0) {
        if (queue->closing) {
            errno = ECANCELED;
            return -1;
        }
        if (wait && *wait) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    return 0;
}

ZARN_API size_t zarn_queue_count(struct zarn_queue* queue) {
    if (!queue) return 0;
    std::lock_guard lock(queue->mutex);
    return queue->items.size();
}

ZARN_API void zarn_queue_wake(struct zarn_queue* queue) {
    if (!queue) return;
    std::lock_guard lock(queue->mutex);
    queue->cv.notify_all();
}

ZARN_API struct zarn_objectpool* zarn_objectpool_create(const char* name, size_t size,
                                                        zarn_objectpool_create_fn create,
                                                        zarn_objectpool_destroy_fn destroy, int,
                                                        void* user_data) {
    if (!create || size == 0) return nullptr;
    auto* pool = new (std::nothrow) zarn_objectpool();
    if (!pool) return nullptr;
    pool->name = name ? name : "";
    pool->capacity = size;
    pool->create = create;
    pool->destroy = destroy;
    pool->user_data = user_data;
    return pool;
}

ZARN_API int zarn_objectpool_pop(struct zarn_objectpool* pool, void** record, struct timeval timeout) {
    if (!pool || !record) {
        errno = EINVAL;
        return -1;
    }
    std::unique_lock lock(pool->mutex);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout.tv_sec) +
                    std::chrono::microseconds(timeout.tv_usec);
    for (;;) {
        if (!pool->free_records.empty()) {
            *record = pool->free_records.back();
            pool->free_records.pop_back();
            ++pool->out;
            return 0;
        }
        if (pool->made < pool->capacity) {
            ++pool->made;  // reserve the slot; make the record without holding the lock
            lock.unlock();
            void* fresh = pool->create(pool->user_data);
            lock.lock();
            if (!fresh) {
                --pool->made;
                errno = ENOMEM;
                return -1;
            }
            *record = fresh;
            ++pool->out;
            return 0;
        }
        if (pool->cv.wait_until(lock, deadline) == std::cv_status::timeout && pool->free_records.empty()) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

ZARN_API void zarn_objectpool_return(struct zarn_objectpool* pool, void* record) {
    if (!pool || !record) return;
    std::unique_lock lock(pool->mutex);
    if (pool->out) --pool->out;
    if (pool->destroyed) {
        if (pool->destroy) pool->destroy(record);
        bool last = pool->out == 0;
        lock.unlock();
        if (last) release_pool(pool);
        return;
    }
    pool->free_records.push_back(record);
    pool->cv.notify_one();
}

ZARN_API void zarn_objectpool_destroy(struct zarn_objectpool** pool) {
    if (!pool || !*pool) return;
    zarn_objectpool* p = *pool;
    *pool = nullptr;
    std::unique_lock lock(p->mutex);
    p->destroyed = true;
    for (void* r : p->free_records)
        if (p->destroy) p->destroy(r);
    p->free_records.clear();
    bool last = p->out == 0;
    lock.unlock();
    if (last) delete p;
}

}  // extern "C"
