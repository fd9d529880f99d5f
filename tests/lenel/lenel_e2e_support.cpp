/*
 * Supports the Lenel end-to-end tests. It starts the OnGuard simulator as a child process, with
 * the gateway password appended to its arguments, and talks to its /sim endpoints over plain HTTP
 * calls. It builds the runner's one gateway config section from fixed defaults plus per-test
 * overrides. It reads and writes the gateway's spool state file as "NAME = value" lines. It also
 * builds event JSON with default members.
 */
#include "lenel_e2e_support.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>

namespace lenel_e2e {

namespace {

using zarn::test::count_lines;
using zarn::test::lines_of;

// The gateway device against the simulator: the defaults, with `device` added or replacing them (an empty
// value leaves one out).
zarn::test::ConfigSection gateway_section(const Simulator& sim, std::map<std::string, std::string> device) {
    // Defaults are applied first and then overwritten by `device`; any empty value is dropped
    // afterwards, so {"USRNAME", ""} removes the user name entirely.
    std::map<std::string, std::string> attrs = {
        {"DEVIP", "127.0.0.1"},
        {"HTTP_PORT", std::to_string(sim.port())},
        {"LENEL_SCHEME", "http"},
        {"LENEL_DIRECTORY", "id-1"},
        {"LENEL_PROTO_VERSION", "1.0"},
        {"USRNAME", "opuser"},
        {"PASSWD", kPasswd},
        {"LENEL_MAPPED_DEVICES", kDevices},
        {"LENEL_SUBSCRIBED_EVENTS", kEvents},
    };
    for (auto& [k, v] : device) attrs[k] = v;
    zarn::test::ConfigSection section{kObjid, {{"type", "Lenel"}}};
    for (const auto& [k, v] : attrs)
        if (!v.empty()) section.values.emplace_back(k, v);
    return section;
}

}  // namespace

long long now_ms() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Milliseconds since the epoch, with the microseconds truncated rather than rounded.
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

std::string event_json(long long ms, const std::string& extra) {
    std::string text = "{";
    if (!extra.empty()) text += extra + ",";
    auto add = [&](const char* name, const std::string& value) {
        // A default is skipped whenever `extra` contains its quoted name, so an extra of
        // "\"device_id\":99" yields device 99 and no device 12.
        if (extra.find(std::string("\"") + name + "\"") == std::string::npos)
            text += std::string("\"") + name + "\":" + value + ",";
    };
    add("controller_id", "7");
    add("device_id", "12");
    add("subdevice_id", "0");
    add("event_type", "4");
    add("event_subtype", "10");
    add("description", "\"Access Granted\"");
    add("badge_id", "1234");
    // The timestamp is always written last and carries no trailing comma, which closes the object.
    text += "\"timestamp\":" + std::to_string(ms) + "}";
    return text;
}

Simulator::Simulator(std::vector<std::string> args)
    : process_("onguard_sim",
               [&] {
                   // `args` is captured by reference and returned by value, so the process gets a
                   // copy that includes the password. `scheme_` is initialized afterwards, by
                   // member order, and still scans these arguments for --https.
                   args.insert(args.end(), {"--password", kPassword});
                   return args;
               }()),
      scheme_(std::find(args.begin(), args.end(), "--https") != args.end() ? "https" : "http") {}

Simulator::~Simulator() {
    // A non-zero exit records a test failure together with the simulator's log; it does not throw
    // from the destructor.
    EXPECT_EQ(process_.stop(), 0) << "the simulator must end cleanly; its log:\n" << process_.log();
}

std::string Simulator::url(const std::string& path) const {
    return process_.url(path, scheme_);
}

std::string Simulator::inject(const std::string& events) const {
    auto result = sim_test::http_post(url("/sim/event"), events, "application/json");
    EXPECT_EQ(result.status, 200) << result.body;
    return result.body;
}

bool Simulator::wait(const std::string& condition) const {
    // `condition` is a raw query fragment such as "bound=1". The server-side wait is capped at
    // 20000 ms.
    return sim_test::http_get(url("/sim/wait?" + condition + "&timeout_ms=20000")).status == 200;
}

Json Simulator::status() const {
    return parse_json(sim_test::http_get(url("/sim/status")).body);
}

long long Simulator::requests(const char* kind) const {
    Json s = status();
    const json_t* counters = json_object_get(s.get(), "counters");
    // The request counters are read under "counters" when that object exists, and otherwise at the
    // top level of the status.
    const json_t* requests = json_object_get(counters ? counters : s.get(), "requests");
    // Any negative value is reported as 0.
    return std::max(0LL, integer_of(requests, kind));
}

std::string Simulator::post(const std::string& path, const std::string& body) const {
    // An empty body is sent without a content type.
    auto result = sim_test::http_post(url(path), body, body.empty() ? "" : "application/json");
    EXPECT_EQ(result.status, 200) << path << ": " << result.body;
    return result.body;
}

size_t Simulator::log_count(const std::string& text) const {
    return count_lines(log(), text);
}

Runner::Runner(const Simulator& sim, std::map<std::string, std::string> device,
               std::map<std::string, std::string> env, int debug_level)
    : ZarnRun({gateway_section(sim, std::move(device))},
              {{"realm", "site-realm"}, {"debug_modules", "mod_lenelgw:" + std::to_string(debug_level)}},
              std::move(env)) {}

void Runner::start() {
    // A failed ASSERT returns only from this function; the caller keeps running.
    ASSERT_TRUE(ZarnRun::start(std::string("Device '") + kObjid + "' (Lenel) started")) << log();
}

std::string Runner::state_file_path() const {
    return data_dir() + "/spool/.gateway_" + kObjid;
}

std::string Runner::state_file() const {
    return zarn::test::read_file(state_file_path());
}

std::string Runner::state_value(const std::string& name) const {
    for (const auto& line : lines_of(state_file())) {
        const std::string prefix = name + " =";
        // This is a prefix test at position 0. Including " =" keeps the name "TIME" from matching
        // a line such as "TIMEOUT = 5".
        if (line.rfind(prefix, 0) == 0) {
            std::string value = line.substr(prefix.size());
            // Exactly one leading space is removed, so "TIME = 0" yields "0".
            if (!value.empty() && value.front() == ' ') value.erase(0, 1);
            return value;
        }
    }
    return "<none>";
}

void Runner::write_state_file(const std::string& token, int subscription, long long time) const {
    // The layout matches what `state_value` parses, including the "; Corvane lenel" header that
    // the first-run test checks for.
    zarn::test::write_file(state_file_path(), "; Corvane lenel\n\n[general]\nSESSION_TOKEN = " + token +
                                                  "\nSUBSCRIPTION_ID = " + std::to_string(subscription) +
                                                  "\nTIME = " + std::to_string(time) + "\n");
}

std::vector<std::string> strings_of(const json_t* array) {
    std::vector<std::string> out;
    for (size_t i = 0; i < json_array_size(array); ++i) {
        const json_t* v = json_array_get(array, i);
        out.push_back(json_is_string(v) ? json_string_value(v) : "<not a string>");
    }
    return out;
}

}  // namespace lenel_e2e
