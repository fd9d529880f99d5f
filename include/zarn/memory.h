/* Host allocator. Memory from these functions is released with __zarn_free. */
#ifndef ZARN_MEMORY_H
#define ZARN_MEMORY_H

#include "common.h"

ZARN_BEGIN_DECLS

/* New blocks; NULL on failure (logged). file, function: borrowed. */
ZARN_API void* __zarn_malloc(size_t size, const char* file, int line, const char* function);
ZARN_API void* __zarn_calloc(size_t count, size_t size, const char* file, int line, const char* function);
ZARN_API void* __zarn_realloc(void* ptr, size_t size, const char* file, int line, const char* function);
/* New copy of s (NULL when s is NULL). */
ZARN_API char* __zarn_strdup(const char* s, const char* file, int line, const char* function);
ZARN_API char* __zarn_strndup(const char* s, size_t n, const char* file, int line, const char* function);
/* Releases a block of the host allocator (ptr transferred; NULL allowed). */
ZARN_API void __zarn_free(void* ptr, const char* file, int line, const char* function);
/* Releases a block of the C library's malloc (for items allocated by plain code). */
ZARN_API void zarn_std_free(void* ptr);

#define zarn_malloc(size) __zarn_malloc((size), ZARN_POS)
#define zarn_calloc(count, size) __zarn_calloc((count), (size), ZARN_POS)
#define zarn_realloc(ptr, size) __zarn_realloc((ptr), (size), ZARN_POS)
#define zarn_strdup(s) __zarn_strdup((s), ZARN_POS)
#define zarn_strndup(s, n) __zarn_strndup((s), (n), ZARN_POS)
#define zarn_free(ptr) __zarn_free((ptr), ZARN_POS)

ZARN_END_DECLS

#endif
