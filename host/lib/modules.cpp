// Module registration and loading, device interfaces, optional functions.
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host_internal.hpp"
#include "zarn/logger.h"
#include "zarn/zarn.h"

namespace {

struct Module {
    std::string path;
    void* handle = nullptr;  // dlopen handle, null for a module linked into the program
    zarn_module_info* info = nullptr;
    // What the module registered while its load function ran: withdrawn when it is refused or unloaded, so
    // that nothing of a closed library stays reachable.
    std::vector<zarn_device_interface*> interfaces;
    std::vector<zarn_cli_entry*> cli_entries;
};

// The module whose load function runs on this thread, if any. Registrations are attributed to it without
// taking the registry's lock again (the CLI registry calls in with its own lock held).
thread_local Module* t_loading = nullptr;

// Withdraws everything a module registered while loading; each withdrawal leaves alone what another module
// holds under the same name.
void withdraw_registrations(Module& m) {
    for (zarn_device_interface* iface : m.interfaces) zarn_device_interface_unregister(iface);
    for (zarn_cli_entry* entry : m.cli_entries) zarn_cli_unregister_multiple(entry, 1);
    m.interfaces.clear();
    m.cli_entries.clear();
}

struct OptionalSlot {
    std::string symname;
    zarn_optional_fn* slot;
    zarn_optional_fn stub;
};

struct Registry {
    std::recursive_mutex mutex;  // guards every member; recursive because load functions register interfaces
    std::vector<Module*> modules;
    std::map<std::string, zarn_device_interface*> interfaces;
    std::vector<OptionalSlot> slots;
    std::map<std::string, zarn_optional_fn> provided;
    std::vector<zarn_module_info*> registered_while_loading;
    bool loading = false;
};

Registry& registry() {
    static Registry* r = new Registry();  // outlives exit: destructors of plug-ins still loaded use it
    return *r;
}

// What a plug-in file must carry to be accepted.
std::string check_record(const zarn_module_info* info) {
    if (!info->name || !*info->name) return "module record without a name";
    if (!info->description) return "module record without a description";
    if (!info->load || !info->unload) return "module record without load or unload function";
    if (std::strncmp(info->buildopt_sum, ZARN_MODULE_BUILDOPT_SUM, sizeof info->buildopt_sum) != 0)
        return "module built with other build options";
    return {};
}

}  // namespace

extern "C" {

ZARN_API void zarn_module_register(struct zarn_module_info* info) {
    if (!info) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.loading) {
        r.registered_while_loading.push_back(info);
        return;
    }
    // A module linked into the program (tests) registers outside the loader.
    auto* m = new Module{"", nullptr, info, {}, {}};
    info->self = m;
    r.modules.push_back(m);
}

ZARN_API void zarn_module_unregister(struct zarn_module_info* info) {
    if (!info) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = std::find_if(r.modules.begin(), r.modules.end(), [&](Module* m) { return m->info == info; });
    if (it != r.modules.end() && !(*it)->handle) {
        delete *it;
        r.modules.erase(it);
    }
    info->self = nullptr;
}

ZARN_API int zarn_device_interface_register(struct zarn_device_interface* iface) {
    if (!iface || !iface->name) return -1;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.interfaces.count(iface->name)) {
        zarn_log(LOG_WARNING, "Device interface '%s' is already registered", iface->name);
        return -1;
    }
    if (!iface->init || !iface->loop || !iface->stop || !iface->destroy) {
        zarn_log(LOG_WARNING, "Device interface '%s' lacks a required callback", iface->name);
        return -1;
    }
    r.interfaces[iface->name] = iface;
    if (t_loading) t_loading->interfaces.push_back(iface);
    return 0;
}

ZARN_API void zarn_device_interface_unregister(struct zarn_device_interface* iface) {
    if (!iface || !iface->name) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.interfaces.find(iface->name);
    if (it != r.interfaces.end() && it->second == iface) r.interfaces.erase(it);
}

ZARN_API struct zarn_device_interface* zarn_device_interface_find(const char* name) {
    if (!name) return nullptr;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.interfaces.find(name);
    return it == r.interfaces.end() ? nullptr : it->second;
}

ZARN_API void zarn_optional_api_use(const char* symname, zarn_optional_fn* slot, zarn_optional_fn stub,
                                    const char*) {
    if (!symname || !slot) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.provided.find(symname);
    *slot = it != r.provided.end() && it->second ? it->second : stub;
    r.slots.push_back({symname, slot, stub});
}

ZARN_API void zarn_optional_api_unuse(const char* symname, zarn_optional_fn* slot, const char*) {
    if (!symname || !slot) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = std::find_if(r.slots.begin(), r.slots.end(),
                           [&](const OptionalSlot& s) { return s.slot == slot && s.symname == symname; });
    if (it != r.slots.end()) {
        *slot = it->stub;
        r.slots.erase(it);
    }
}

ZARN_API void zarn_optional_api_provide(const char* symname, zarn_optional_fn impl) {
    if (!symname) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.provided[symname] = impl;
    for (auto& s : r.slots)
        if (s.symname == symname) *s.slot = impl ? impl : s.stub;
}

}  // extern "C"

namespace zarn::host {

void note_cli_registration(zarn_cli_entry* entry) {
    if (t_loading) t_loading->cli_entries.push_back(entry);
}

bool load_module_file(const std::string& path, std::string& error) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A file loaded before would not run its constructors again.
    if (void* already = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(already);
        error = "plug-in file already loaded";
        return false;
    }
    r.loading = true;
    r.registered_while_loading.clear();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    r.loading = false;
    if (!handle) {
        const char* why = dlerror();
        error = std::string("not a loadable plug-in: ") + (why ? why : "unknown reason");
        return false;
    }
    auto refuse = [&](const std::string& why) {
        error = why;
        dlclose(handle);
        return false;
    };
    if (r.registered_while_loading.size() != 1)
        return refuse(r.registered_while_loading.empty() ? "not a plug-in: no module record registered"
                                                         : "more than one module record registered");
    zarn_module_info* info = r.registered_while_loading.front();
    r.registered_while_loading.clear();
    if (std::string why = check_record(info); !why.empty()) return refuse(why);
    std::string name = info->name;
    std::string self_fn = "__internal_" + (name.rfind("mod_", 0) == 0 ? name.substr(4) : name) + "_self";
    if (!dlsym(handle, self_fn.c_str())) return refuse("not a plug-in: no " + self_fn);
    for (Module* m : r.modules)
        if (m->info && m->info->name && name == m->info->name)
            return refuse("module '" + name + "' already loaded");

    auto* m = new Module{path, handle, info, {}, {}};
    info->self = m;
    r.modules.push_back(m);
    t_loading = m;
    int rc = info->load();
    t_loading = nullptr;
    if (rc != 0) {
        withdraw_registrations(*m);
        r.modules.pop_back();
        info->self = nullptr;
        delete m;
        return refuse("load function of '" + name + "' failed (" + std::to_string(rc) + ")");
    }
    zarn_log(LOG_NOTICE, "Loaded module '%s' (%s) from %s", info->name, info->description, path.c_str());
    return true;
}

int load_modules_dir(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("mod_", 0) == 0 && n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0)
                files.push_back(n);
        }
        closedir(d);
    } else {
        zarn_log(LOG_ERROR, "Cannot read modules folder '%s': %s", dir.c_str(), strerror(errno));
        return 0;
    }
    std::sort(files.begin(), files.end());
    int loaded = 0;
    for (const auto& f : files) {
        std::string error;
        std::string path = dir + "/" + f;
        if (load_module_file(path, error))
            ++loaded;
        else
            zarn_log(LOG_ERROR, "Refused plug-in '%s': %s", path.c_str(), error.c_str());
    }
    return loaded;
}

void unload_all_modules() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    while (!r.modules.empty()) {
        Module* m = r.modules.back();
        r.modules.pop_back();
        if (m->handle) {
            if (m->info && m->info->unload) m->info->unload();
            withdraw_registrations(*m);
            m->info->self = nullptr;
            dlclose(m->handle);
        }
        delete m;
    }
}

std::vector<LoadedModule> loaded_modules() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<LoadedModule> out;
    for (Module* m : r.modules) {
        LoadedModule lm;
        lm.path = m->path;
        if (const zarn_module_info* i = m->info) {
            lm.name = i->name ? i->name : "";
            lm.description = i->description ? i->description : "";
            lm.flags = i->flags;
            lm.load_priority = i->load_pri;
            lm.requirement = i->requirement ? i->requirement : "";
            lm.support_level = i->support_level;
        }
        out.push_back(std::move(lm));
    }
    return out;
}

std::vector<std::string> device_interface_names() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> out;
    for (auto& [name, iface] : r.interfaces) out.push_back(name);
    return out;
}

}  // namespace zarn::host
