/* Small host helpers: texts, time, UUIDs, base64, threads, descriptors, identity. */
#ifndef ZARN_UTILS_H
#define ZARN_UTILS_H

#include <pthread.h>
#include <time.h>

#include "common.h"

ZARN_BEGIN_DECLS

/* ---- texts ---- */
/* Non-zero when the text means true: "yes", "true", "y", "t", "1", "on" (any case). NULL gives 0. */
ZARN_API int zarn_true(const char* text);
/* Non-zero when the text means false: "no", "false", "n", "f", "0", "off". */
ZARN_API int zarn_false(const char* text);
/* Non-zero when both texts are non-NULL and equal. */
ZARN_API int zarn_strings_equal(const char* a, const char* b);
/* Copies at most size - 1 characters and always terminates (size > 0). Returns dst. */
ZARN_API char* zarn_copy_string(char* dst, const char* src, size_t size);
/* Splits *iter at the next sep: returns the token (in place) and advances *iter (NULL after the last token).
 * flags ZARN_STRSEP_STRIP (1) trims blanks around the token. */
#define ZARN_STRSEP_STRIP 0x01
ZARN_API char* zarn_strsep(char** iter, char sep, uint32_t flags);
/* Removes leading and trailing blanks in place; returns the start. */
ZARN_API char* zarn_strip(char* s);

/* ---- time ---- */
struct zarn_tm {
    struct tm tm;
    int tm_usec;
};
/* Reads s with a strptime format into tm (zero-filled first). Returns the position after the parsed text, or
 * NULL when s does not match. */
ZARN_API char* zarn_strptime(const char* s, const char* format, struct zarn_tm* tm);
/* The instant of a broken-down time. zone NULL: read as UTC; else a tz name such as "Europe/Berlin". */
ZARN_API struct timeval zarn_mktime(struct zarn_tm* tm, const char* zone);
/* Formats an instant with strftime in UTC (zone NULL) or the given zone; "%q" gives the microseconds. */
ZARN_API int zarn_strftime(char* buf, size_t len, const char* format, struct timeval when, const char* zone);
ZARN_API struct timeval zarn_tvnow(void);
ZARN_API struct timeval zarn_tvadd(struct timeval a, struct timeval b);
ZARN_API struct timeval zarn_tvsub(struct timeval a, struct timeval b);
ZARN_API int64_t zarn_tvdiff_ms(struct timeval end, struct timeval start);

/* ---- UUIDs ---- */
struct zarn_uuid;
/* New time-based (version 1) UUID; `now` may be NULL. Released with __zarn_free. */
ZARN_API struct zarn_uuid* zarn_uuid_generate_time(const struct timeval* now);
ZARN_API struct zarn_uuid* zarn_uuid_generate_random(void);
#define ZARN_UUID_STR_LEN 37
/* Writes the 36-character lower-case text form into buf (size >= 37). Returns buf. */
ZARN_API char* zarn_uuid_to_str(const struct zarn_uuid* uuid, char* buf, size_t size);
/* Parses a text form: a new UUID or NULL. */
ZARN_API struct zarn_uuid* zarn_str_to_uuid(const char* text);

/* ---- base64 ---- */
/* Encodes srclen bytes into dst (max bytes, NUL included). Returns the text length written. */
ZARN_API int zarn_base64encode(char* dst, const unsigned char* src, int srclen, int max);
/* Decodes a text into at most max bytes of dst. Returns the byte count (stops at the first invalid
 * character). */
ZARN_API int zarn_base64decode(unsigned char* dst, const char* src, int max);

/* ---- threads ---- */
/* Starts a thread (named thread_name for diagnostics). 0, or a negative value on failure. stacksize 0 gives
 * the default. attr may be NULL. file, caller, start_fn: borrowed. */
ZARN_API int zarn_pthread_create_stack(pthread_t* thread, pthread_attr_t* attr, void* (*start_routine)(void*),
                                       void* data, size_t stacksize, const char* file, const char* caller,
                                       int line, const char* start_fn);
#define zarn_pthread_create(thread, attr, start, data) \
    zarn_pthread_create_stack((thread), (attr), (start), (data), 0, __FILE__, __func__, __LINE__, #start)

/* ---- descriptors ---- */
/* Adds (op 1), removes (op 0) or sets (op 2) the O_* status flags of fd. 0 or -1. */
ZARN_API int __zarn_fd_set_flags(int fd, int flags, int op, const char* file, int line, const char* function);
#define zarn_fd_set_flags(fd, flags) __zarn_fd_set_flags((fd), (flags), 1, ZARN_POS)
#define zarn_fd_clear_flags(fd, flags) __zarn_fd_set_flags((fd), (flags), 0, ZARN_POS)

/* ---- identity ---- */
/* The host's version text (borrowed, static). */
ZARN_API const char* zarn_get_version(void);
/* The host's own GUID: a new text freed with __zarn_free. */
ZARN_API char* zarn_get_guid(void);
/* The realm of a device (its REALM attribute), or with objid NULL the global realm: a new text freed with
 * __zarn_free, or NULL when none is set. */
ZARN_API char* zarn_get_realm(const char* objid);
/* Sets the global realm (objid NULL) or a device's realm (runner, tests). value NULL removes it. */
ZARN_API void zarn_set_realm(const char* objid, const char* value);

/* ---- host variables (directories and settings the runner sets) ---- */
/* Value of a host variable such as "spool_dir" or "data_dir" (borrowed until changed), or NULL. */
ZARN_API const char* zarn_host_get(const char* name);
ZARN_API void zarn_host_set(const char* name, const char* value);
/* The spool directory (default "/Corvane/Brill/var/spool"). */
ZARN_API const char* zarn_spool_dir(void);

ZARN_END_DECLS

#endif
