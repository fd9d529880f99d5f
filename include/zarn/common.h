/*
 * Common definitions of the host interface.
 *
 * Ownership convention used in every header: a pointer argument is "borrowed" (the callee neither keeps nor
 * frees it beyond the call) unless its comment says "transferred" (the callee takes it over) or "kept" (the
 * callee keeps the pointer, the caller keeps it alive). Returned pointers are "new" (caller releases them
 * with the operation named) or "borrowed" (valid as long as stated).
 */
#ifndef ZARN_COMMON_H
#define ZARN_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
#define ZARN_BEGIN_DECLS extern "C" {
#define ZARN_END_DECLS }
#else
#define ZARN_BEGIN_DECLS
#define ZARN_END_DECLS
#endif

#define ZARN_API __attribute__((visibility("default")))
#define ZARN_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

/* Caller position passed to the host's debugging-aware operations. */
#define ZARN_POS __FILE__, __LINE__, __func__

#endif
