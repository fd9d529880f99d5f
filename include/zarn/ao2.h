/* Reference-counted objects and hash containers. All operations are thread-safe. */
#ifndef ZARN_AO2_H
#define ZARN_AO2_H

#include "common.h"

ZARN_BEGIN_DECLS

/* Runs at the last release, before the memory is freed. obj: borrowed (freed by the host afterwards). */
typedef void (*ao2_destructor_fn)(void* obj);

/* Search and callback flags. */
#define OBJ_UNLINK 0x01        /* unlink the matched objects from the container */
#define OBJ_NODATA 0x02        /* return no object (no reference taken) */
#define OBJ_MULTIPLE 0x04      /* all matches, returned as an iterator */
#define OBJ_SEARCH_OBJECT 0x20 /* the argument is an object of the container's kind */
#define OBJ_SEARCH_KEY 0x40    /* the argument is a bare key */
#define OBJ_SEARCH_MASK 0x60

/* Compare and callback results. */
#define CMP_MATCH 0x1
#define CMP_STOP 0x2

/* Hash of an object or (with OBJ_SEARCH_KEY in flags) of a key. */
typedef int (*ao2_hash_fn)(const void* obj, int flags);
/* Compare: returns CMP_MATCH | CMP_STOP (3) on a match, else 0. Callback: any combination. */
typedef int (*ao2_callback_fn)(void* obj, void* arg, int flags);
typedef int (*ao2_sort_fn)(const void* left, const void* right, int flags);

struct ao2_container;

/* New object of `size` zero-filled bytes with one reference; NULL on failure. tag, file, function:
 * borrowed (debugging only). options: 0. */
ZARN_API void* __ao2_alloc(size_t size, ao2_destructor_fn destructor, unsigned int options, const char* tag,
                           const char* file, int line, const char* function);
/* Adds delta (+1 or -1) to the count; returns the count before the change, or -1 for a bad object.
 * The destructor runs and the memory is freed when the count reaches 0. */
ZARN_API int __ao2_ref(void* obj, int delta, const char* tag, const char* file, int line,
                       const char* function);
/* Drops one reference of obj; NULL is allowed. */
ZARN_API void __ao2_cleanup_debug(void* obj, const char* tag, const char* file, int line,
                                  const char* function);
/* Current reference count (tests and diagnostics). */
ZARN_API int ao2_ref_count(void* obj);

/* New hash container (a reference-counted object). hash_fn and cmp_fn are kept; sort_fn must be NULL.
 * Linked objects hold one reference each, dropped when unlinked or when the container is destroyed. */
ZARN_API struct ao2_container* __ao2_container_alloc_hash(unsigned int ao2_options,
                                                          unsigned int container_options,
                                                          unsigned int n_buckets, ao2_hash_fn hash_fn,
                                                          ao2_sort_fn sort_fn, ao2_callback_fn cmp_fn,
                                                          const char* tag, const char* file, int line,
                                                          const char* function);
/* Links obj (the container takes its own reference). Returns 1 on success, 0 on failure. */
ZARN_API int __ao2_link(struct ao2_container* c, void* obj, int flags, const char* tag, const char* file,
                        int line, const char* function);
/* Unlinks obj if linked (drops the container's reference). */
ZARN_API void __ao2_unlink(struct ao2_container* c, void* obj, int flags, const char* tag, const char* file,
                           int line, const char* function);
/* First object matching arg (a key with OBJ_SEARCH_KEY, an object with OBJ_SEARCH_OBJECT, or any object when
 * arg is NULL): a new reference, or NULL. With OBJ_UNLINK it is also unlinked. */
ZARN_API void* __ao2_find(struct ao2_container* c, const void* arg, int flags, const char* tag,
                          const char* file, int line, const char* function);
/* Calls cb for every object (or every hash match with a search flag) until it returns CMP_STOP; returns a
 * new reference to the first object for which cb returned CMP_MATCH (NULL with OBJ_NODATA). */
ZARN_API void* __ao2_callback(struct ao2_container* c, int flags, ao2_callback_fn cb, void* arg,
                              const char* tag, const char* file, int line, const char* function);
ZARN_API int ao2_container_count(struct ao2_container* c);

/* Iteration over a snapshot of the container taken at init. */
struct ao2_iterator {
    void* priv;
};
ZARN_API struct ao2_iterator ao2_iterator_init(struct ao2_container* c, int flags);
/* Next object (a new reference) or NULL at the end. */
ZARN_API void* __ao2_iterator_next(struct ao2_iterator* it, const char* tag, const char* file, int line,
                                   const char* function);
ZARN_API void ao2_iterator_destroy(struct ao2_iterator* it);

#define ao2_alloc(size, destructor) __ao2_alloc((size), (destructor), 0, "", ZARN_POS)
#define ao2_ref(obj, delta) __ao2_ref((obj), (delta), "", ZARN_POS)
#define ao2_cleanup(obj) __ao2_cleanup_debug((obj), "", ZARN_POS)
#define ao2_container_alloc_hash(buckets, hash_fn, cmp_fn) \
    __ao2_container_alloc_hash(0, 0, (buckets), (hash_fn), NULL, (cmp_fn), "", ZARN_POS)
#define ao2_link(c, obj) __ao2_link((c), (obj), 0, "", ZARN_POS)
#define ao2_unlink(c, obj) __ao2_unlink((c), (obj), 0, "", ZARN_POS)
#define ao2_find(c, arg, flags) __ao2_find((c), (arg), (flags), "", ZARN_POS)
#define ao2_callback(c, flags, cb, arg) __ao2_callback((c), (flags), (cb), (arg), "", ZARN_POS)
#define ao2_iterator_next(it) __ao2_iterator_next((it), "", ZARN_POS)

ZARN_END_DECLS

#endif
