// Statistics texts published by devices.
#include <cstdarg>
#include <map>
#include <mutex>
#include <string>

#include "zarn/api.h"
#include "zarn/memory.h"

namespace {
// Maps each device identifier to its own key-to-value texts; entries are only added or
// overwritten, never removed.
struct Stats {
    std::mutex mutex;  // guards values
    std::map<std::string, std::map<std::string, std::string>> values;
};
Stats& stats() {
    static Stats* s = new Stats();  // outlives exit
    return *s;
}
}  // namespace

extern "C" {

ZARN_API int zarn_stats_insert_strings(const char* objid, const char* key, const char* value, ...) {
    if (!objid || !key) return -1;
    auto& s = stats();
    std::lock_guard lock(s.mutex);
    auto& device = s.values[objid];
    device[key] = value ? value : "";
    va_list ap;
    va_start(ap, value);
    // The remaining arguments are key/value pairs ending at a null key. For example, (id, "a",
    // "1", "b", nullptr, nullptr) stores a=1 and b="". A null value is stored as the empty string.
    while (const char* k = va_arg(ap, const char*)) {
        const char* v = va_arg(ap, const char*);
        device[k] = v ? v : "";
    }
    va_end(ap);
    return 0;
}

ZARN_API char* zarn_stats_get_string(const char* objid, const char* key) {
    if (!objid || !key) return nullptr;
    auto& s = stats();
    std::lock_guard lock(s.mutex);
    auto d = s.values.find(objid);
    if (d == s.values.end()) return nullptr;
    auto v = d->second.find(key);
    // The copy is taken while the lock is held, so a concurrent insert cannot change the text
    // mid-copy.
    return v == d->second.end() ? nullptr : __zarn_strdup(v->second.c_str(), __FILE__, __LINE__, __func__);
}

}  // extern "C"
