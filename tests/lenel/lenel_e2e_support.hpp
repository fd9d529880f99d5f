// End-to-end support for the OnGuard gateway: the OnGuard simulator as a child process, a runner configured
// with one gateway device, its audit entries and its state file.
#pragma once

#include <jansson.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json_lines.hpp"
#include "sim_harness.hpp"
#include "subprocess.hpp"
#include "zarn_run.hpp"

namespace lenel_e2e {

using namespace std::chrono_literals;

inline constexpr char kObjid[] = "00000b01";
// "secret" enciphered with the object id and base64-encoded, as the host stores it.
inline constexpr char kPasswd[] = "4ZcdLjCL";
inline constexpr char kPassword[] = "secret";
inline constexpr char kDevices[] = R"({"007/012/000":["cam-a","cam-b"],"007/013/000":[]})";
inline constexpr char kEvents[] = R"({"004/010":{"type":"ALERT"},"004/011":{"type":"INFO"}})";

using zarn::test::classifier_value;
using zarn::test::classifiers_of;
using zarn::test::integer_of;
using zarn::test::Json;
using zarn::test::parse_json;
using zarn::test::text_of;

// The simulator, with the gateway's password; it must end cleanly on SIGTERM.
class Simulator {
  public:
    explicit Simulator(std::vector<std::string> args = {});
    ~Simulator();
    int port() const { return process_.port(); }
    std::string url(const std::string& path) const;
    std::string log() const { return process_.log(); }
    // POST /sim/event with one event or a list; the answer's body.
    std::string inject(const std::string& events) const;
    // GET /sim/wait with the condition; true on 200.
    bool wait(const std::string& condition) const;
    Json status() const;
    // The counter of one request kind in /sim/status.
    long long requests(const char* kind) const;
    std::string post(const std::string& path, const std::string& body = {}) const;
    size_t log_count(const std::string& text) const;

  private:
    sim_test::SimProcess process_;
    std::string scheme_;
};

// An OnGuard event as the simulator takes it: controller 7, device 12 (mapped), type 4 subtype 10 (subscribed
// ALERT), at `ms`. `extra` adds or replaces members ("\"live\":false,...").
std::string event_json(long long ms, const std::string& extra = {});

long long now_ms();

// `zarn run` with one gateway device against the simulator, and the gateway's state file.
class Runner : public zarn::test::ZarnRun {
  public:
    // `device`: attributes added or replacing the defaults (an empty value leaves one out); `debug_level`:
    // the gateway's own debug level in the runner's log.
    Runner(const Simulator& sim, std::map<std::string, std::string> device = {},
           std::map<std::string, std::string> env = {}, int debug_level = 8);
    // Starts the runner and waits until the gateway device has started (failing the test otherwise).
    void start();

    std::string state_file_path() const;
    std::string state_file() const;
    // A variable of the state file's [general] ("<none>" when absent).
    std::string state_value(const std::string& name) const;
    void write_state_file(const std::string& token, int subscription, long long time) const;
};

// The texts of an array, "<not a string>" for any other member (so that a wrong member fails a comparison).
std::vector<std::string> strings_of(const json_t* array);

}  // namespace lenel_e2e
