// Host-side C++ API of libzarn used by the runner and tests (not part of the plug-in interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host_api.hpp"
#include "zarn/common.h"
#include "zarn/zarn.h"

namespace zarn::host {

struct LoadedModule {
    std::string path;
    std::string name;
    std::string description;
    unsigned int flags = 0;
    unsigned int load_priority = 0;
    std::string requirement;
    int support_level = 0;
};

// Loads one plug-in file: dlopen, checks its records, calls its load function. On refusal returns false with
// a reason in `error` and leaves nothing loaded.
ZARN_HOST_API bool load_module_file(const std::string& path, std::string& error);
// Loads every "mod_*.so" of a folder in name order; refused files are logged and skipped. Returns how many
// loaded.
ZARN_HOST_API int load_modules_dir(const std::string& dir);
// Calls every module's unload function, then closes the files, in reverse load order.
ZARN_HOST_API void unload_all_modules();
ZARN_HOST_API std::vector<LoadedModule> loaded_modules();
// Names of the registered device interfaces.
ZARN_HOST_API std::vector<std::string> device_interface_names();

// Called by the CLI registry for every entry it accepts, so that the loader can withdraw the entries of a
// plug-in it refuses or unloads.
void note_cli_registration(zarn_cli_entry* entry);

// Threads waiting in a dequeue of the queue now (tests wait for a waiter before destroying the queue).
ZARN_HOST_API int queue_waiters(zarn_queue* queue);

struct CliCommand {
    std::string command;
    std::string summary;
    std::string usage;
};
ZARN_HOST_API std::vector<CliCommand> cli_commands();

// Audit entries that the last close of the audit log could not store (kept in the pending file beside the
// database and stored when it is opened again, or lost when that file could not be written); 0 when every
// entry is stored. The close has logged them as an ERROR.
ZARN_HOST_API size_t audit_entries_unstored();

// The audit writer's sign of life: pushes queued and not yet handled, and the rounds its loop has made. A
// writer with work queued whose rounds stand still is stuck (a round ends at least every retry delay).
struct AuditWriterProgress {
    uint64_t queued = 0;
    uint64_t rounds = 0;
};
ZARN_HOST_API AuditWriterProgress audit_writer_progress();

// Sends FFmpeg's own messages (its libraries' and encoders' such as libx264) through the host logger instead
// of standard error: errors and warnings as such, information and FFmpeg's debug levels as DEBUG lines gated
// by the debug level of "ffmpeg" or of the component's name ("h264", "libx264"), and the warnings every
// decoder gives while it waits for its first key frame as DEBUG lines too.
ZARN_HOST_API void install_ffmpeg_log();

}  // namespace zarn::host
