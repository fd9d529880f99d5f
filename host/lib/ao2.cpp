// Reference-counted objects and hash containers.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <vector>

#include "zarn/ao2.h"
#include "zarn/logger.h"

namespace {

constexpr uint32_t kMagic = 0x5a41324fu;  // "ZA2O"

// Sits right before the object; its size keeps the object aligned for any type.
struct alignas(alignof(std::max_align_t)) Header {
    std::atomic<int> refs;
    uint32_t magic;
    ao2_destructor_fn destructor;
};

Header* header_of(void* obj, const char* file, int line, const char* function) {
    if (!obj) return nullptr;
    auto* h = reinterpret_cast<Header*>(static_cast<char*>(obj) - sizeof(Header));
    if (h->magic != kMagic) {
        zarn_log(ZARN_LOG_LEVEL_ERROR, file ? file : "?", line, function ? function : "?",
                 "Not a reference-counted object: %p", obj);
        return nullptr;
    }
    return h;
}

int ref(void* obj, int delta, const char* file, int line, const char* function) {
    Header* h = header_of(obj, file, line, function);
    if (!h) return -1;
    int before = h->refs.fetch_add(delta, std::memory_order_acq_rel);
    if (before + delta == 0) {
        if (h->destructor) h->destructor(obj);
        h->magic = 0;
        h->~Header();
        std::free(h);
    } else if (before + delta < 0) {
        zarn_log(ZARN_LOG_LEVEL_ERROR, file ? file : "?", line, function ? function : "?",
                 "Reference count of %p below zero", obj);
    }
    return before;
}

}  // namespace

// A container lives inside an ao2 object: the object's memory holds this record.
struct ao2_container {
    std::recursive_mutex mutex;  // guards buckets and count; recursive so callbacks may use the container
    std::vector<std::list<void*>> buckets;
    ao2_hash_fn hash = nullptr;
    ao2_callback_fn cmp = nullptr;
    int count = 0;

    size_t bucket_of(const void* arg, int flags) const {
        if (!hash || buckets.size() == 1) return 0;
        int h = hash(arg, flags);
        unsigned int u = h < 0 ? static_cast<unsigned int>(-(h + 1)) + 1u : static_cast<unsigned int>(h);
        return u % buckets.size();
    }

    bool matches(void* obj, const void* arg, int flags) const {
        if (!arg && !(flags & OBJ_SEARCH_MASK)) return true;
        if (!cmp) return obj == arg;
        return (cmp(obj, const_cast<void*>(arg), flags & OBJ_SEARCH_MASK) & CMP_MATCH) != 0;
    }

    // Buckets to visit for a search: the argument's own bucket when it can be hashed, else all of them.
    template <typename Fn>
    void visit(const void* arg, int flags, Fn&& fn) {
        if (hash && (flags & OBJ_SEARCH_MASK) && arg) {
            auto& bucket = buckets[bucket_of(arg, flags & OBJ_SEARCH_MASK)];
            for (auto it = bucket.begin(); it != bucket.end();)
                if (!fn(bucket, it)) return;
            return;
        }
        for (auto& bucket : buckets)
            for (auto it = bucket.begin(); it != bucket.end();)
                if (!fn(bucket, it)) return;
    }
};

namespace {

void container_destroy(void* obj) {
    auto* c = static_cast<ao2_container*>(obj);
    std::vector<void*> linked;
    for (auto& bucket : c->buckets)
        for (void* o : bucket) linked.push_back(o);
    c->~ao2_container();
    for (void* o : linked) ref(o, -1, __FILE__, __LINE__, __func__);
}

struct IteratorSnapshot {
    std::vector<void*> objects;
    size_t next = 0;
};

}  // namespace

extern "C" {

ZARN_API void* __ao2_alloc(size_t size, ao2_destructor_fn destructor, unsigned int, const char*,
                           const char* file, int line, const char* function) {
    void* mem = std::calloc(1, sizeof(Header) + (size ? size : 1));
    if (!mem) {
        zarn_log(ZARN_LOG_LEVEL_ERROR, file ? file : "?", line, function ? function : "?",
                 "Could not allocate an object of %zu bytes", size);
        return nullptr;
    }
    auto* h = new (mem) Header{};
    h->refs.store(1, std::memory_order_relaxed);
    h->magic = kMagic;
    h->destructor = destructor;
    return static_cast<char*>(mem) + sizeof(Header);
}

ZARN_API int __ao2_ref(void* obj, int delta, const char*, const char* file, int line, const char* function) {
    if (!obj) return -1;
    return ref(obj, delta, file, line, function);
}

ZARN_API void __ao2_cleanup_debug(void* obj, const char*, const char* file, int line, const char* function) {
    if (obj) ref(obj, -1, file, line, function);
}

ZARN_API int ao2_ref_count(void* obj) {
    Header* h = header_of(obj, __FILE__, __LINE__, __func__);
    return h ? h->refs.load(std::memory_order_acquire) : -1;
}

ZARN_API struct ao2_container* __ao2_container_alloc_hash(unsigned int, unsigned int, unsigned int n_buckets,
                                                          ao2_hash_fn hash_fn, ao2_sort_fn,
                                                          ao2_callback_fn cmp_fn, const char* tag,
                                                          const char* file, int line, const char* function) {
    void* mem = __ao2_alloc(sizeof(ao2_container), container_destroy, 0, tag, file, line, function);
    if (!mem) return nullptr;
    auto* c = new (mem) ao2_container();
    c->buckets.resize(n_buckets ? n_buckets : 1);
    c->hash = hash_fn;
    c->cmp = cmp_fn;
    return c;
}

ZARN_API int __ao2_link(struct ao2_container* c, void* obj, int, const char*, const char* file, int line,
                        const char* function) {
    if (!c || !obj || !header_of(obj, file, line, function)) return 0;
    ref(obj, +1, file, line, function);
    std::lock_guard lock(c->mutex);
    c->buckets[c->bucket_of(obj, OBJ_SEARCH_OBJECT)].push_back(obj);
    ++c->count;
    return 1;
}

ZARN_API void __ao2_unlink(struct ao2_container* c, void* obj, int, const char*, const char* file, int line,
                           const char* function) {
    if (!c || !obj) return;
    bool found = false;
    {
        std::lock_guard lock(c->mutex);
        for (auto& bucket : c->buckets) {
            for (auto it = bucket.begin(); it != bucket.end(); ++it) {
                if (*it == obj) {
                    bucket.erase(it);
                    --c->count;
                    found = true;
                    break;
                }
            }
            if (found) break;
        }
    }
    if (found) ref(obj, -1, file, line, function);
}

ZARN_API void* __ao2_callback(struct ao2_container* c, int flags, ao2_callback_fn cb, void* arg, const char*,
                              const char* file, int line, const char* function) {
    if (!c) return nullptr;
    void* result = nullptr;
    std::vector<void*> unlinked;
    {
        std::lock_guard lock(c->mutex);
        c->visit(arg, flags, [&](std::list<void*>& bucket, std::list<void*>::iterator& it) {
            void* obj = *it;
            int r =
                cb ? cb(obj, arg, flags & OBJ_SEARCH_MASK) : (c->matches(obj, arg, flags) ? CMP_MATCH : 0);
            if (r & CMP_MATCH) {
                if (!(flags & OBJ_NODATA) && !result) {
                    result = obj;
                    ref(obj, +1, file, line, function);
                }
                if (flags & OBJ_UNLINK) {
                    unlinked.push_back(obj);
                    it = bucket.erase(it);
                    --c->count;
                } else {
                    ++it;
                }
            } else {
                ++it;
            }
            return !(r & CMP_STOP);
        });
    }
    for (void* o : unlinked) ref(o, -1, file, line, function);
    return result;
}

ZARN_API void* __ao2_find(struct ao2_container* c, const void* arg, int flags, const char* tag,
                          const char* file, int line, const char* function) {
    if (!c) return nullptr;
    void* result = nullptr;
    void* unlinked = nullptr;
    {
        std::lock_guard lock(c->mutex);
        c->visit(arg, flags, [&](std::list<void*>& bucket, std::list<void*>::iterator& it) {
            if (!c->matches(*it, arg, flags)) {
                ++it;
                return true;
            }
            result = *it;
            ref(result, +1, file, line, function);
            if (flags & OBJ_UNLINK) {
                unlinked = result;
                bucket.erase(it);
                --c->count;
            }
            return false;
        });
    }
    if (unlinked) ref(unlinked, -1, file, line, function);
    if (flags & OBJ_NODATA) {
        if (result) ref(result, -1, file, line, function);
        return nullptr;
    }
    return result;
}

ZARN_API int ao2_container_count(struct ao2_container* c) {
    if (!c) return 0;
    std::lock_guard lock(c->mutex);
    return c->count;
}

ZARN_API struct ao2_iterator ao2_iterator_init(struct ao2_container* c, int) {
    auto* snap = new (std::nothrow) IteratorSnapshot();
    if (snap && c) {
        std::lock_guard lock(c->mutex);
        for (auto& bucket : c->buckets)
            for (void* o : bucket) {
                ref(o, +1, __FILE__, __LINE__, __func__);
                snap->objects.push_back(o);
            }
    }
    return ao2_iterator{snap};
}

ZARN_API void* __ao2_iterator_next(struct ao2_iterator* it, const char*, const char*, int, const char*) {
    if (!it || !it->priv) return nullptr;
    auto* snap = static_cast<IteratorSnapshot*>(it->priv);
    if (snap->next >= snap->objects.size()) return nullptr;
    return snap->objects[snap->next++];  // the snapshot's reference moves to the caller
}

ZARN_API void ao2_iterator_destroy(struct ao2_iterator* it) {
    if (!it || !it->priv) return;
    auto* snap = static_cast<IteratorSnapshot*>(it->priv);
    for (size_t i = snap->next; i < snap->objects.size(); ++i)
        ref(snap->objects[i], -1, __FILE__, __LINE__, __func__);
    delete snap;
    it->priv = nullptr;
}

}  // extern "C"
