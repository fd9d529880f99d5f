// Test support for the OnGuard gateway: attribute lists, captured log lines and audit pushes, a private spool
// folder, and a gateway state with mapping tables.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "attributes.hpp"
#include "lenel_handles.hpp"
#include "lenel_state.hpp"
#include "log_capture.hpp"
#include "zarn/audit.h"
#include "zarn/config.h"

namespace lenel_test {

using zarn::test::Attrs;
using zarn::test::LogCapture;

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
