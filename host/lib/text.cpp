// Small text helpers and descriptor flags used throughout the host and the plug-ins.
#include <fcntl.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "zarn/logger.h"
#include "zarn/utils.h"

namespace {

// Compares case-insensitively through strcasecmp, so "YES" and "On" match too.
bool equals_any(const char* text, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (strcasecmp(text, word) == 0) return true;
    }
    return false;
}

bool is_blank(char c) {
    // The cast comes first because isspace on a negative char value is undefined.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Trims in place: the returned start may lie after s, the end gets a new terminator.
char* trim(char* s) {
    while (*s != '\0' && is_blank(*s)) ++s;
    char* end = s + std::strlen(s);
    while (end > s && is_blank(end[-1])) --end;
    *end = '\0';
    return s;
}

}  // namespace

extern "C" {

ZARN_API int zarn_true(const char* text) {
    if (text == nullptr) return 0;
    // Not the complement of zarn_false: text in neither list, such as "maybe", makes both return
    // 0.
    return equals_any(text, {"yes", "true", "y", "t", "1", "on"}) ? 1 : 0;
}

ZARN_API int zarn_false(const char* text) {
    if (text == nullptr) return 0;
    return equals_any(text, {"no", "false", "n", "f", "0", "off"}) ? 1 : 0;
}

ZARN_API int zarn_strings_equal(const char* a, const char* b) {
    // Null never equals anything, not even another null.
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0 ? 1 : 0;
}

ZARN_API char* zarn_copy_string(char* dst, const char* src, size_t size) {
    if (dst == nullptr || size == 0) return dst;
    // Bounding strnlen by size - 1 keeps a byte for the terminator: size 4 and "hello" give "hel".
    const size_t n = src == nullptr ? 0 : strnlen(src, size - 1);
    // A null source yields the empty string.
    std::memcpy(dst, src == nullptr ? "" : src, n);
    dst[n] = '\0';
    return dst;
}

ZARN_API char* zarn_strsep(char** iter, char sep, uint32_t flags) {
    if (iter == nullptr || *iter == nullptr) return nullptr;
    char* token = *iter;
    char* end = std::strchr(token, sep);
    // With no separator left, the token is the rest of the text and *iter becomes null, so the
    // next call returns null. For example, "a,,b" on ',' yields "a", "", "b". A NUL separator
    // never splits, because strchr finds the terminator.
    if (end != nullptr && sep != '\0') {
        *end = '\0';
        *iter = end + 1;
    } else {
        *iter = nullptr;
    }
    // The stripped token may start after the original one, and its trailing blanks are overwritten
    // with a terminator.
    return (flags & ZARN_STRSEP_STRIP) != 0 ? trim(token) : token;
}

ZARN_API char* zarn_strip(char* s) {
    return s == nullptr ? nullptr : trim(s);
}

ZARN_API int __zarn_fd_set_flags(int fd, int flags, int op, const char* file, int line,
                                 const char* function) {
    const int current = fcntl(fd, F_GETFL);
    if (current < 0) {
        zarn_log(ZARN_LOG_LEVEL_ERROR, file, line, function, "Failed to get flags of descriptor %d: %s\n", fd,
                 std::strerror(errno));
        return -1;
    }
    int wanted = 0;
    // op 0 clears the given flags, 1 adds them, and 2 replaces the whole set.
    switch (op) {
        case 0:
            wanted = current & ~flags;
            break;
        case 1:
            wanted = current | flags;
            break;
        case 2:
            wanted = flags;
            break;
        default:
            zarn_log(ZARN_LOG_LEVEL_ERROR, file, line, function,
                     "Unknown operation %d on flags of descriptor %d\n", op, fd);
            return -1;
    }
    if (fcntl(fd, F_SETFL, wanted) < 0) {
        zarn_log(ZARN_LOG_LEVEL_ERROR, file, line, function, "Failed to set flags of descriptor %d: %s\n", fd,
                 std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // extern "C"
