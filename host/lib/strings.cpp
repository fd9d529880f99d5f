// Growth of dynamic strings; the inline operations live in the interface header.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zarn/strings.h"

namespace {

// Makes room for `needed` bytes of text plus its NUL, honouring max_len (0: unlimited, > 0: at most that
// capacity, < 0: never grow). Returns the usable capacity (text bytes, NUL excluded), or -1 when memory
// failed.
ssize_t ensure(struct zarn_str** buf, size_t needed, ssize_t max_len) {
    // len is the byte capacity of str with the terminator included, so cap - 1 bytes of text fit.
    size_t cap = (*buf)->len;
    if (needed + 1 <= cap) return static_cast<ssize_t>(needed);
    if (max_len < 0) return static_cast<ssize_t>(cap - 1);
    size_t want = needed + 1;
    // Growth at least doubles: cap 16 and needed 20 asks for 32 rather than 21.
    if (want < cap * 2) want = cap * 2;
    if (max_len > 0 && want > static_cast<size_t>(max_len)) want = static_cast<size_t>(max_len);
    // When max_len forbids any growth, the caller gets the current capacity and truncates to it.
    if (want <= cap) return static_cast<ssize_t>(cap - 1);
    if (_zarn_str_make_space(buf, want, __FILE__, __LINE__, __func__) != 0) return -1;
    size_t got = (*buf)->len - 1;
    // The result never exceeds needed, even when the grown buffer is larger.
    return static_cast<ssize_t>(needed < got ? needed : got);
}

}  // namespace

extern "C" {

ZARN_API int _zarn_str_make_space(struct zarn_str** buf, size_t new_len, const char* file, int line,
                                  const char* function) {
    if (!buf || !*buf) return -1;
    // Never shrinks; a buffer that is already large enough counts as success.
    if ((*buf)->len >= new_len) return 0;
    auto* grown = static_cast<struct zarn_str*>(
        __zarn_realloc(*buf, sizeof(struct zarn_str) + new_len, file, line, function));
    if (!grown) return -1;
    // *buf is replaced only after a successful reallocation, so on failure the caller still holds
    // its old buffer pointer.
    grown->len = new_len;
    *buf = grown;
    return 0;
}

ZARN_API int __zarn_str_helper(struct zarn_str** buf, ssize_t max_len, int append, const char* fmt,
                               va_list ap) {
    if (!buf || !*buf || !fmt) return -1;
    size_t offset = append ? (*buf)->used : 0;
    va_list copy;
    // The first vsnprintf consumes its va_list, so the size probe works on a copy and ap stays
    // available for the real write.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) return -1;
    ssize_t room = ensure(buf, offset + static_cast<size_t>(n), max_len);
    if (room < 0) return -1;
    // For example, room 10 and offset 4 leave 7 bytes: 6 of text plus the NUL. Longer output is
    // truncated.
    size_t avail = static_cast<size_t>(room) - offset + 1;  // bytes for the text at offset, NUL included
    // A capacity capped below the existing text leaves room only for the terminator at offset.
    if (static_cast<size_t>(room) < offset) avail = 1;
    std::vsnprintf((*buf)->str + offset, avail, fmt, ap);
    size_t written = static_cast<size_t>(n) < avail ? static_cast<size_t>(n) : avail - 1;
    (*buf)->used = offset + written;
    (*buf)->str[(*buf)->used] = '\0';
    // Returns the bytes actually written, which is less than the formatted length when the output
    // was truncated.
    return static_cast<int>(written);
}

ZARN_API char* __zarn_str_helper2(struct zarn_str** buf, ssize_t max_len, const char* src, size_t maxsrc,
                                  int append, int escapecommas) {
    if (!buf || !*buf) return nullptr;
    size_t offset = append ? (*buf)->used : 0;
    if (!src) maxsrc = 0;
    size_t extra = maxsrc;
    // Each comma needs one extra byte for its backslash.
    if (escapecommas)
        for (size_t i = 0; i < maxsrc; ++i)
            if (src[i] == ',') ++extra;
    ssize_t room = ensure(buf, offset + extra, max_len);
    if (room < 0) return nullptr;
    char* out = (*buf)->str + offset;
    char* end = (*buf)->str + room;
    if (!escapecommas) {
        size_t n = std::min(maxsrc, static_cast<size_t>(end - out));
        if (n) std::memcpy(out, src, n);
        out += n;
    } else {
        for (size_t i = 0; i < maxsrc && out < end; ++i) {
            if (src[i] == ',') {
                // A comma needs two bytes; when only one remains, the copy stops rather than write
                // the comma unescaped.
                if (out + 2 > end) break;
                *out++ = '\\';
            }
            *out++ = src[i];
        }
    }
    *out = '\0';
    (*buf)->used = static_cast<size_t>(out - (*buf)->str);
    return (*buf)->str;
}

}  // extern "C"
