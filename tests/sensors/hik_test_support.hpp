// Test support for the Hikvision sensor: attribute lists, alert documents, captured log lines and audit
// pushes, the ISAPI simulator as a child process, and small HTTP requests to it.
#pragma once

#include <jansson.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attributes.hpp"
#include "json.hpp"
#include "log_capture.hpp"
#include "sim_harness.hpp"
#include "subprocess.hpp"
#include "zarn/audit.h"
#include "zarn/config.h"

namespace hik_test {

using namespace std::chrono_literals;

std::string build_path(const std::string& relative);
// A file of tests/fixtures.
std::string fixture_path(const std::string& relative);

using zarn::test::Attrs;
using zarn::test::Json;
using zarn::test::LogCapture;

// One alert document as devices send it (namespace, CRLF line ends). An empty description leaves the element
// out.
std::string alert_document(const std::string& type, const std::string& state,
                           const std::string& description = "", int channel = 1);
// The same inside a multipart part with its headers, as the alert stream carries it.
std::string alert_part(const std::string& document);
// A binary part (with zero bytes) of the given size.
std::string jpeg_part(size_t size);

Json parse_json(const std::string& text);
std::string json_text(const json_t* v, const char* key);
std::vector<std::string> json_strings(const json_t* array);

// Audit entries pushed through capture_push (as JSON), in push order.
std::vector<Json>& captured_pushes();
int capture_push(zarn_auditentry* entry);

// isapi_sim as a child process; the constructor waits until it listens.
class Simulator {
  public:
    explicit Simulator(std::vector<std::string> args) : process_(std::move(args)) {}
    int port() const { return process_.port(); }
    std::string base_url() const { return process_.url(""); }
    std::string log() const { return process_.log(); }

  private:
    sim_test::SimProcess process_;
};

struct HttpReply {
    long status = 0;
    std::string body;
};
// A loopback port that refuses connections: bound (so nothing else takes it) and never listening.
class ClosedPort {
  public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }
    std::string text() const { return std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A request to the simulator's control endpoints (no authentication).
HttpReply http_request(const std::string& method, const std::string& url, const std::string& body = "",
                       const std::string& content_type = "");
// POST /sim/event with the given query (e.g. "eventType=VMD").
void inject_event(const Simulator& sim, const std::string& query);
// POST /sim/event with a raw body sent as it is in one part.
void inject_raw(const Simulator& sim, const std::string& xml);
// Waits (GET /sim/wait) until the simulator has `streams` open streams.
bool wait_for_streams(const Simulator& sim, int streams, std::chrono::milliseconds limit = 10s);

}  // namespace hik_test
