#include "runner_config.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "http_server.hpp"
#include "zarn/cxx/paths.hpp"
#include "zarn/logger.h"
#include "zarn/memory.h"
#include "zarn/utils.h"

namespace zarn::runner {

namespace fs = std::filesystem;

namespace {

std::string executable_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

std::string default_modules_dir() {
    // Next to the program first (an installed tree: bin/ and <libdir>/zarn/modules, or bin/ and modules/ side
    // by side), then the build tree.
    std::error_code ec;
    for (const char* folder : {ZARN_INSTALL_MODULES_DIR, "modules"}) {
        fs::path beside = fs::path(executable_dir()) / ".." / folder;
        if (fs::is_directory(beside, ec)) return fs::weakly_canonical(beside, ec).string();
    }
    return ZARN_DEFAULT_MODULES_DIR;
}

std::string resolve(const std::string& base_dir, const std::string& value) {
    if (value.empty() || fs::path(value).is_absolute()) return value;
    return (fs::path(base_dir) / value).lexically_normal().string();
}

bool parse_int(const std::string& text, int& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || v < 0 || v > 1000) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

RunnerConfig default_runner_config() {
    RunnerConfig c;
    c.modules_dir = default_modules_dir();
    // Beside the pid and log files, under the same program-data base.
    c.data_dir = zarn::paths::join(zarn::paths::program_data_dir(), {"Corvane", "Brill", "var"});
    c.spool_dir = zarn::paths::join(c.data_dir, {"spool"});
    return c;
}

bool load_runner_config(const std::string& path, RunnerConfig& out, std::string& error) {
    std::error_code dir_ec;
    if (fs::is_directory(path, dir_ec)) {
        error = path + ": is a folder, not a configuration file";
        return false;
    }
    char* load_error = nullptr;
    zarn_config* cfg = zarn_config_load_verbose(path.c_str(), &load_error);
    if (!cfg || cfg == ZARN_CONFIG_FILEINVALID) {
        error = load_error ? load_error : path + ": cannot read";
        zarn_free(load_error);
        return false;
    }
    std::unique_ptr<zarn_config, void (*)(zarn_config*)> guard(cfg, zarn_config_destroy);

    RunnerConfig c = default_runner_config();
    c.path = path;
    std::error_code ec;
    std::string base = fs::absolute(fs::path(path), ec).parent_path().string();
    bool data_dir_set = false, spool_dir_set = false;
    auto at = [&](int line, const std::string& why) {
        error = path + ":" + std::to_string(line) + ": " + why;
        return false;
    };

    std::set<std::string> seen;
    for (zarn_category* cat = zarn_category_browse(cfg, nullptr); cat; cat = zarn_category_browse(cfg, cat)) {
        std::string name = zarn_category_get_name(cat);
        int line = zarn_category_get_lineno(cat);
        if (!seen.insert(name).second) return at(line, "section [" + name + "] appears twice");
        if (name == "general") {
            for (zarn_variable* v = zarn_category_first(cat); v; v = v->next) {
                std::string key = v->name, value = v->value;
                if (key == "modules_dir") {
                    c.modules_dir = resolve(base, value);
                } else if (key == "data_dir") {
                    c.data_dir = resolve(base, value);
                    data_dir_set = true;
                } else if (key == "spool_dir") {
                    c.spool_dir = resolve(base, value);
                    spool_dir_set = true;
                } else if (key == "realm") {
                    c.realm = value;
                } else if (key == "onboard_test_pattern") {
                    c.onboard_test_pattern = zarn_true(value.c_str());
                } else if (key == "http_listen") {
                    ListenAddress listen;
                    std::string why;
                    if (!value.empty() && !parse_listen(value, listen, why)) return at(v->lineno, why);
                    c.http_listen = value;
                } else if (key == "api_token") {
                    c.api_token =
                        !value.empty() && value.front() == '@' ? "@" + resolve(base, value.substr(1)) : value;
                } else if (key == "verbose") {
                    c.verbose = zarn_true(value.c_str());
                } else if (key == "record") {
                    c.record = zarn_true(value.c_str());
                } else if (key == "recordings_keep") {
                    if (!parse_int(value, c.recordings_keep))
                        return at(v->lineno, "recordings_keep must be a number from 0 to 1000");
                } else if (key == "recordings_segment_seconds") {
                    if (!parse_int(value, c.recordings_segment_seconds) || c.recordings_segment_seconds < 1)
                        return at(v->lineno, "recordings_segment_seconds must be a number from 1 to 1000");
                } else if (key == "recordings_min_free") {
                    const auto floor = zarn::recorder::parse_free_floor(value);
                    if (!floor)
                        return at(v->lineno,
                                  "recordings_min_free must be a size (512M, 2G, ...) or a percentage");
                    c.recordings_min_free = *floor;
                } else if (key == "debug") {
                    if (!parse_int(value, c.debug))
                        return at(v->lineno, "debug must be a number from 0 to 1000");
                } else if (key == "debug_modules") {
                    std::string list = value;
                    char* iter = list.data();
                    while (char* item = zarn_strsep(&iter, ',', ZARN_STRSEP_STRIP)) {
                        std::string text = item;
                        if (text.empty()) continue;
                        auto colon = text.rfind(':');
                        int level = 0;
                        if (colon == std::string::npos || !parse_int(text.substr(colon + 1), level))
                            return at(v->lineno, "debug_modules items are NAME:LEVEL");
                        c.module_debug.emplace_back(text.substr(0, colon), level);
                    }
                } else if (key == "urlcam_key_frame_timeout" || key == "urlcam_probe_timeout") {
                    // The URL camera's time limits, in seconds.
                    int seconds = 0;
                    if (!parse_int(value, seconds) || seconds < 1 || seconds > 1000)
                        return at(v->lineno, key + " must be a number from 1 to 1000");
                    c.host_variables.emplace_back(key, value);
                } else {
                    return at(v->lineno, "unknown setting '" + key + "' in [general]");
                }
            }
            continue;
        }
        DeviceConfig d;
        d.objid = name;
        d.line = line;
        bool has_objid = false;
        for (zarn_variable* v = zarn_category_first(cat); v; v = v->next) {
            if (std::string(v->name) == "type") {
                d.type = v->value;
                continue;
            }
            // The runner's own switch, not a device attribute.
            if (std::string(v->name) == "record") {
                d.record = zarn_true(v->value) ? 1 : 0;
                continue;
            }
            if (std::string(v->name) == "OBJID") {
                has_objid = true;
                if (name != v->value) return at(v->lineno, "OBJID must equal the section name");
            }
            d.attributes.emplace_back(v->name, v->value);
        }
        if (d.type.empty()) return at(line, "device [" + name + "] has no type");
        if (!has_objid) d.attributes.insert(d.attributes.begin(), {"OBJID", name});
        c.devices.push_back(std::move(d));
    }
    if (data_dir_set && !spool_dir_set) c.spool_dir = (fs::path(c.data_dir) / "spool").string();
    out = std::move(c);
    return true;
}

void apply_host_settings(const RunnerConfig& config) {
    option_debug = config.debug;
    for (const auto& [name, level] : config.module_debug) zarn_debug_set_by_module(name.c_str(), level);
    if (!config.module_debug.empty()) zarn_options |= ZARN_OPT_FLAG_DEBUG_MODULE;
    if (config.verbose) zarn_options |= ZARN_OPT_FLAG_VERBOSE;
    zarn_set_realm(nullptr, config.realm.empty() ? nullptr : config.realm.c_str());
    for (const auto& d : config.devices)
        for (const auto& [key, value] : d.attributes)
            if (key == "REALM") zarn_set_realm(d.objid.c_str(), value.c_str());
    zarn_host_set("modules_dir", config.modules_dir.c_str());
    zarn_host_set("data_dir", config.data_dir.c_str());
    zarn_host_set("spool_dir", config.spool_dir.c_str());
    zarn_host_set("http_listen", config.http_listen.c_str());
    // The onboard camera lists a test-pattern device besides the machine's cameras when this is set.
    zarn_host_set("onboard_test_pattern", config.onboard_test_pattern ? "yes" : "");
    for (const auto& [name, value] : config.host_variables) zarn_host_set(name.c_str(), value.c_str());
}

}  // namespace zarn::runner
