// The sensor's probe (which event types a device can raise) and its CLI command "sensor probe hikvision".
#pragma once

#include <cstddef>

#include "zarn/cli.h"
#include "zarn/config.h"
#include "zarn/device.h"
#include "zarn/discovery.h"

extern "C" {
// Appends every received byte to the dynamic string that `user` points to.
size_t probe_write_cb(char* data, size_t size, size_t count, void* user);
}

namespace hik {

inline constexpr char kProbeCommand[] = "sensor probe hikvision";
inline constexpr char kProbeUsage[] =
    "Usage: sensor probe hikvision <url>\n"
    "       Probe Hikvision sensor\n"
    "       Example: sensor probe hikvision http://admin:password@192.0.2.64:8000\n";

// Asks the device named by the arguments "host", "port", "user" and "password" for its identity and event
// capabilities. Always returns the new item (null only without memory); on failure *error holds a host text
// and the item's contents are not to be used.
zarn_discovery_item* hikvision_sensor_probe(zarn_variable* args, char** error);

// Runs the CLI command on its arguments (the command's words first, the URL fourth). 0, or 1 without a URL.
int run_probe_command(int fd, int argc, const char* const* argv);

}  // namespace hik
