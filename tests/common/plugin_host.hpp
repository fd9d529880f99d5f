// Test support: plug-ins loaded into the test process through the host's own loader, their devices run on a
// thread as the runner runs them, and what they pushed read back through the host API (as an operator's tools
// read it), never from the database behind the host's back. One PluginHost at a time per process.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "attributes.hpp"
#include "json.hpp"
#include "temp_dir.hpp"
#include "zarn/device.h"

namespace zarn::test {

// A loaded plug-in's record as the loader keeps it.
struct PluginRecord {
    std::string path;
    std::string name;
    std::string description;
    unsigned int flags = 0;
    unsigned int load_priority = 0;
    std::string requirement;
    int support_level = 0;
};

// A registered CLI command.
struct CliCommand {
    std::string command;
    std::string summary;
    std::string usage;
};

class PluginHost {
  public:
    // Loads each plug-in as load() does (a refused one fails the test), points the spool folder
    // at a private folder and opens an audit log there.
    explicit PluginHost(std::vector<std::string> modules);
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // One more plug-in: a module name of the build tree ("mod_urlcam") or a path. False when the loader
    // refuses it, with its reason in `error` (the test decides whether that is a failure).
    bool load(const std::string& module, std::string& error);
    // Every plug-in's unload function, then its file closed, in reverse load order.
    void unload_all();
    std::vector<PluginRecord> plugins() const;
    std::vector<CliCommand> cli_commands() const;

    // A registered device interface (a failed look-up fails the test and gives null).
    zarn_device_interface* device_interface(const char* name) const;
    // The audit entries stored so far, oldest first (the log is flushed first).
    std::vector<Json> audit_entries() const;
    bool wait_for_entries(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // A request on the host's own HTTP API, in process; the reply as JSON and its status in `code`.
    Json api(int method, const std::string& path, const std::string& body, long* code = nullptr) const;
    const std::string& dir() const { return dir_.path(); }

  private:
    TempDir dir_;
};

// One device of a loaded kind: init on construction, its loop on a thread of its own from start() until
// stop(), destroy at the end; the callbacks as the runner calls them.
class DeviceRun {
  public:
    using Deliver = std::function<void(struct zarn_frame*)>;

    DeviceRun(zarn_device_interface* iface, const Attrs& attrs, std::string objid);
    ~DeviceRun();
    DeviceRun(const DeviceRun&) = delete;
    DeviceRun& operator=(const DeviceRun&) = delete;

    bool initialised() const { return state_ != nullptr; }
    void* state() const { return state_; }
    // Runs the loop on its own thread; `deliver` receives every frame (borrowed) on that thread.
    void start(Deliver deliver = {});
    // The stop callback from this thread, then waits for the loop; its result (1 when it never ran).
    int stop();
    bool loop_ended() const { return ended_.load(); }
    int loop_result() const { return result_.load(); }

  private:
    static void deliver_frame(struct zarn_frame* frame, void* self);

    zarn_device_interface* iface_;
    std::string objid_;
    void* state_ = nullptr;
    Deliver deliver_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    std::atomic<int> result_{1};
};

}  // namespace zarn::test
