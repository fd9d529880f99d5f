// Host identity and host variables: version, GUID, realms, directories.
#include <uuid/uuid.h>

#include <map>
#include <mutex>
#include <string>

#include "zarn/memory.h"
#include "zarn/utils.h"

#ifndef ZARN_VERSION_TEXT
#define ZARN_VERSION_TEXT "0.0.0"
#endif

namespace {

struct HostVariables {
    std::mutex mutex;  // guards every member
    std::map<std::string, std::string, std::less<>> values;
    std::map<std::string, std::string, std::less<>> realms;  // "" is the global realm
    std::string guid;
};

HostVariables& vars() {
    static HostVariables* v = new HostVariables();  // outlives exit
    return *v;
}

char* copy(const std::string& s) {
    return __zarn_strdup(s.c_str(), __FILE__, __LINE__, __func__);
}

}  // namespace

extern "C" {

ZARN_API const char* zarn_get_version(void) {
    return ZARN_VERSION_TEXT;
}

ZARN_API char* zarn_get_guid(void) {
    auto& v = vars();
    std::lock_guard lock(v.mutex);
    if (auto it = v.values.find("guid"); it != v.values.end() && !it->second.empty()) return copy(it->second);
    if (v.guid.empty()) {
        uuid_t id;
        uuid_generate_random(id);
        char text[37];
        uuid_unparse_lower(id, text);
        v.guid = text;
    }
    return copy(v.guid);
}

ZARN_API char* zarn_get_realm(const char* objid) {
    auto& v = vars();
    std::lock_guard lock(v.mutex);
    auto it = v.realms.find(objid ? objid : "");
    if (it == v.realms.end() || (objid && !*objid)) return nullptr;
    return copy(it->second);
}

ZARN_API void zarn_set_realm(const char* objid, const char* value) {
    auto& v = vars();
    std::lock_guard lock(v.mutex);
    std::string key = objid ? objid : "";
    if (value)
        v.realms[key] = value;
    else
        v.realms.erase(key);
}

ZARN_API const char* zarn_host_get(const char* name) {
    if (!name) return nullptr;
    auto& v = vars();
    std::lock_guard lock(v.mutex);
    auto it = v.values.find(name);
    // Values are never erased, only replaced through zarn_host_set, so the pointer stays valid until then.
    return it == v.values.end() ? nullptr : it->second.c_str();
}

ZARN_API void zarn_host_set(const char* name, const char* value) {
    if (!name) return;
    auto& v = vars();
    std::lock_guard lock(v.mutex);
    v.values[name] = value ? value : "";
}

ZARN_API const char* zarn_spool_dir(void) {
    const char* dir = zarn_host_get("spool_dir");
    return dir && *dir ? dir : "/Corvane/Brill/var/spool";
}

}  // extern "C"
