// The runner's configuration file: [general] settings and one section per device.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "disk_space.hpp"
#include "zarn/config.h"

namespace zarn::runner {

struct DeviceConfig {
    std::string objid;                                            // the section name
    std::string type;                                             // device interface name
    int line = 0;                                                 // line of the section in the file
    std::vector<std::pair<std::string, std::string>> attributes;  // everything but `type`, OBJID first
    int record = -1;                                              // the section's `record`: -1 unset, 0, 1
};

struct RunnerConfig {
    std::string path;
    std::string modules_dir;
    std::string data_dir;
    std::string spool_dir;
    std::string realm;
    std::string http_listen;            // host API address ("" off; checked at load, see http_server.hpp)
    std::string api_token;              // bearer token, or "@FILE" (the path made absolute at load); "" none
    bool onboard_test_pattern = false;  // the onboard camera also lists a test-pattern device
    int debug = 0;
    std::vector<std::pair<std::string, int>> module_debug;  // "name:level" items of debug_modules
    bool verbose = false;
    bool record = true;        // cameras record unless a section says `record = no`
    int recordings_keep = 60;  // newest segments kept per camera; 0: all
    int recordings_segment_seconds = 60;
    zarn::recorder::FreeFloor recordings_min_free;  // free space kept on the recordings' disk (default 1 GiB)
    // Plug-ins' own [general] settings, set as host variables of the same names (zarn_host_get).
    std::vector<std::pair<std::string, std::string>> host_variables;
    std::vector<DeviceConfig> devices;
};

// Reads and checks the file. On failure returns false with "file:line: reason" in `error`.
bool load_runner_config(const std::string& path, RunnerConfig& out, std::string& error);

// A configuration without a file: defaults only (for `zarn cli` and `zarn klv` without -c).
RunnerConfig default_runner_config();

// Applies the general settings to the host: debug levels, verbose flag, realm, directories.
void apply_host_settings(const RunnerConfig& config);

}  // namespace zarn::runner
