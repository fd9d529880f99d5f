// Host allocator: the C library's allocator with a log line on failure.
#include <cstdlib>
#include <cstring>

#include "zarn/logger.h"
#include "zarn/memory.h"

namespace {
void report_failure(size_t size, const char* file, int line, const char* function) {
    zarn_log(ZARN_LOG_LEVEL_ERROR, file ? file : "?", line, function ? function : "?",
             "Memory allocation of %zu bytes failed", size);
}
}  // namespace

extern "C" {

ZARN_API void* __zarn_malloc(size_t size, const char* file, int line, const char* function) {
    void* p = std::malloc(size ? size : 1);
    if (!p) report_failure(size, file, line, function);
    return p;
}

ZARN_API void* __zarn_calloc(size_t count, size_t size, const char* file, int line, const char* function) {
    void* p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p) report_failure(count * size, file, line, function);
    return p;
}

ZARN_API void* __zarn_realloc(void* ptr, size_t size, const char* file, int line, const char* function) {
    void* p = std::realloc(ptr, size ? size : 1);
    if (!p) report_failure(size, file, line, function);
    return p;
}

ZARN_API char* __zarn_strdup(const char* s, const char* file, int line, const char* function) {
    if (!s) return nullptr;
    return __zarn_strndup(s, std::strlen(s), file, line, function);
}

ZARN_API char* __zarn_strndup(const char* s, size_t n, const char* file, int line, const char* function) {
    if (!s) return nullptr;
    size_t len = strnlen(s, n);
    auto* p = static_cast<char*>(__zarn_malloc(len + 1, file, line, function));
    if (!p) return nullptr;
    std::memcpy(p, s, len);
    p[len] = '\0';
    return p;
}

ZARN_API void __zarn_free(void* ptr, const char*, int, const char*) {
    std::free(ptr);
}

ZARN_API void zarn_std_free(void* ptr) {
    std::free(ptr);
}

}  // extern "C"
