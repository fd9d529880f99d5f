/* Dynamic strings: a header (capacity, used length, storage kind) followed by the text. The inline
 * operations below are part of the interface; growth goes through the host's helpers. */
#ifndef ZARN_STRINGS_H
#define ZARN_STRINGS_H

#include <stdarg.h>
#include <string.h>

#include "common.h"
#include "memory.h"

ZARN_BEGIN_DECLS

#define ZARN_STR_HEAP 1

struct zarn_str {
    size_t len;  /* capacity of str[], terminating NUL included */
    size_t used; /* length of the text */
    int ts;      /* storage kind: ZARN_STR_HEAP */
    char str[];  /* the text, always NUL-terminated */
};

/* Formats into *buf (append != 0: after the text; else replacing it), growing the string when max_len is 0
 * (or up to max_len > 0; max_len < 0 never grows). *buf may be replaced. Returns the length written, or -1
 * when the string could not grow (the text is then unchanged). */
ZARN_API int __zarn_str_helper(struct zarn_str** buf, ssize_t max_len, int append, const char* fmt,
                               va_list ap);
/* Copies at most maxsrc raw bytes of src (zero bytes included) into *buf, growing as __zarn_str_helper does;
 * with escapecommas, "," becomes "\,". Returns the text, or NULL when the string could not grow. */
ZARN_API char* __zarn_str_helper2(struct zarn_str** buf, ssize_t max_len, const char* src, size_t maxsrc,
                                  int append, int escapecommas);
/* Grows the capacity to at least new_len (0 or -1). */
ZARN_API int _zarn_str_make_space(struct zarn_str** buf, size_t new_len, const char* file, int line,
                                  const char* function);

/* New empty heap string of capacity init_len (at least 1); released with zarn_free. */
static inline struct zarn_str* _zarn_str_create(size_t init_len, const char* file, int line,
                                                const char* function) {
    if (init_len < 1) init_len = 1;
    struct zarn_str* buf = (struct zarn_str*)__zarn_calloc(1, sizeof(*buf) + init_len, file, line, function);
    if (!buf) return NULL;
    buf->len = init_len;
    buf->used = 0;
    buf->ts = ZARN_STR_HEAP;
    return buf;
}
#define zarn_str_create(init_len) _zarn_str_create((init_len), ZARN_POS)

static inline char* zarn_str_buffer(const struct zarn_str* buf) {
    return (char*)buf->str;
}
static inline size_t zarn_str_strlen(const struct zarn_str* buf) {
    return buf->used;
}
static inline size_t zarn_str_size(const struct zarn_str* buf) {
    return buf->len;
}
static inline void zarn_str_reset(struct zarn_str* buf) {
    if (buf) {
        buf->used = 0;
        if (buf->len) buf->str[0] = '\0';
    }
}
/* Keeps the first `len` bytes (a negative len drops that many from the end). */
static inline char* zarn_str_truncate(struct zarn_str* buf, ssize_t len) {
    if (len < 0) len = ((ssize_t)buf->used + len) < 0 ? 0 : (ssize_t)buf->used + len;
    if ((size_t)len < buf->used) {
        buf->used = (size_t)len;
        buf->str[len] = '\0';
    }
    return buf->str;
}
/* Removes the first n bytes, moving the rest to the front (one memory move). */
static inline void zarn_str_consume(struct zarn_str* buf, size_t n) {
    if (n >= buf->used) {
        zarn_str_reset(buf);
        return;
    }
    memmove(buf->str, buf->str + n, buf->used - n);
    buf->used -= n;
    buf->str[buf->used] = '\0';
}
static inline int zarn_str_set_va(struct zarn_str** buf, ssize_t max_len, const char* fmt, va_list ap) {
    return __zarn_str_helper(buf, max_len, 0, fmt, ap);
}
static inline int zarn_str_append_va(struct zarn_str** buf, ssize_t max_len, const char* fmt, va_list ap) {
    return __zarn_str_helper(buf, max_len, 1, fmt, ap);
}
static inline int zarn_str_set(struct zarn_str** buf, ssize_t max_len, const char* fmt, ...)
    ZARN_PRINTF(3, 4);
static inline int zarn_str_set(struct zarn_str** buf, ssize_t max_len, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int res = __zarn_str_helper(buf, max_len, 0, fmt, ap);
    va_end(ap);
    return res;
}
static inline int zarn_str_append(struct zarn_str** buf, ssize_t max_len, const char* fmt, ...)
    ZARN_PRINTF(3, 4);
static inline int zarn_str_append(struct zarn_str** buf, ssize_t max_len, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int res = __zarn_str_helper(buf, max_len, 1, fmt, ap);
    va_end(ap);
    return res;
}
/* Appends raw bytes (zero bytes kept). */
static inline char* zarn_str_append_bytes(struct zarn_str** buf, ssize_t max_len, const char* src, size_t n) {
    return __zarn_str_helper2(buf, max_len, src, n, 1, 0);
}

ZARN_END_DECLS

#endif
