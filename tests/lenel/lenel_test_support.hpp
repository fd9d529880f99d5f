// Test support for the OnGuard gateway: attribute lists, captured log lines and audit pushes, a private spool
// folder, and a gateway state with mapping tables.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lenel_handles.hpp"
#include "lenel_state.hpp"
#include "zarn/audit.h"
#include "zarn/config.h"

namespace lenel_test {

// A device's attribute list, in the given order.
class Attrs {
  public:
    Attrs(std::initializer_list<std::pair<std::string, std::string>> attributes);
    ~Attrs();
    Attrs(const Attrs&) = delete;
    Attrs& operator=(const Attrs&) = delete;
    zarn_variable* get() const { return head_; }

  private:
    zarn_variable* head_ = nullptr;
};

// Every log line written while it lives (without standard error).
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines() const;
    // The message parts of the lines (what follows "function: "), in order.
    std::vector<std::string> messages() const;
    size_t count(const std::string& text) const;
    bool contains(const std::string& text) const { return count(text) > 0; }
    // A line whose message is exactly `text` (a trailing line end, which the logger drops, is ignored).
    bool logged(std::string text) const;
    void clear();

  private:
    static void sink(int level, const char* line, void* user);
    mutable std::mutex mutex_;  // guards lines_
    std::vector<std::string> lines_;
};

// Audit entries pushed through capture_push (their JSON bodies), in push order.
std::vector<lenel::Json>& captured_pushes();
int capture_push(zarn_auditentry* entry);

// A temporary folder set as the host's spool folder while it lives.
class SpoolDir {
  public:
    SpoolDir();
    ~SpoolDir();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A gateway state with the given mapping texts (filled through the module's own code) and captured pushes.
std::unique_ptr<lenel_gateway_state> make_state(const char* mapped_devices, const char* subscribed_events,
                                                const std::string& objid = "00000b01");

// Helpers on JSON bodies.
lenel::Json parse(const std::string& text);
// The "value" text of a classifier of an audit-entry body ("" when absent); `present` tells whether it
// exists.
std::string classifier_value(const zarn_json* body, const char* name, bool* present = nullptr);
std::vector<std::string> strings_of(const zarn_json* array);
std::string file_text(const std::string& path);

}  // namespace lenel_test
