#include "lenel_e2e_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <sstream>

namespace lenel_e2e {

namespace {

std::string build_path(const std::string& relative) {
    return std::string(ZARN_BUILD_DIR) + "/" + relative;
}

using zarn::test::count_lines;
using zarn::test::lines_of;

}  // namespace

long long now_ms() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

std::string event_json(long long ms, const std::string& extra) {
    std::string text = "{";
    if (!extra.empty()) text += extra + ",";
    auto add = [&](const char* name, const std::string& value) {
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
    text += "\"timestamp\":" + std::to_string(ms) + "}";
    return text;
}

Simulator::Simulator(std::vector<std::string> args)
    : process_("onguard_sim",
               [&] {
                   args.insert(args.end(), {"--password", kPassword});
                   return args;
               }()),
      scheme_(std::find(args.begin(), args.end(), "--https") != args.end() ? "https" : "http") {}

Simulator::~Simulator() {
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
    return sim_test::http_get(url("/sim/wait?" + condition + "&timeout_ms=20000")).status == 200;
}

Json Simulator::status() const {
    return parse_json(sim_test::http_get(url("/sim/status")).body);
}

long long Simulator::requests(const char* kind) const {
    Json s = status();
    const json_t* counters = json_object_get(s.get(), "counters");
    const json_t* requests = json_object_get(counters ? counters : s.get(), "requests");
    return std::max(0LL, integer_of(requests, kind));
}

std::string Simulator::post(const std::string& path, const std::string& body) const {
    auto result = sim_test::http_post(url(path), body, body.empty() ? "" : "application/json");
    EXPECT_EQ(result.status, 200) << path << ": " << result.body;
    return result.body;
}

size_t Simulator::log_count(const std::string& text) const {
    return count_lines(log(), text);
}

Runner::Runner(const Simulator& sim, std::map<std::string, std::string> device,
               std::map<std::string, std::string> env, int debug_level)
    : env_(std::move(env)) {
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
    std::string conf =
        "[general]\nmodules_dir = " + build_path("modules") +
        "\ndata_dir = data\nrealm = site-realm\ndebug_modules = mod_lenelgw:" + std::to_string(debug_level) +
        "\n\n[" + kObjid + "]\ntype = Lenel\n";
    for (const auto& [k, v] : attrs)
        if (!v.empty()) conf += k + " = " + v + "\n";
    zarn::test::write_file(dir_ / "zarn.conf", conf);
}

Runner::~Runner() {
    if (process_ && process_->running()) stop();
}

void Runner::start() {
    auto env = env_;
    env["ALLUSERSPROFILE"] = dir_ / "programdata";
    process_ = std::make_unique<zarn::test::Process>(
        std::vector<std::string>{build_path("bin/zarn"), "run", "-c", dir_ / "zarn.conf"}, dir_.path(), env);
    ASSERT_TRUE(process_->wait_for_output(std::string("Device '") + kObjid + "' (Lenel) started", 20s))
        << log();
}

int Runner::stop(std::chrono::milliseconds limit) {
    if (!process_) return -1;
    process_->signal(SIGTERM);
    return process_->wait(limit);
}

std::string Runner::log() const {
    return process_ ? process_->err() : "";
}

size_t Runner::log_count(const std::string& text) const {
    return count_lines(log(), text);
}

bool Runner::wait_for_log(const std::string& text, size_t times, std::chrono::milliseconds limit) const {
    return zarn::test::wait_until([&] { return log_count(text) >= times; }, limit);
}

std::vector<Json> Runner::audit(bool history) const {
    std::vector<std::string> argv{build_path("bin/zarn"), "audit", "-c", dir_ / "zarn.conf", "list"};
    if (history) argv.push_back("--history");
    auto result = zarn::test::run(argv, dir_.path(), {{"ALLUSERSPROFILE", dir_ / "programdata"}});
    std::vector<Json> out;
    if (result.code != 0) return out;
    for (const auto& line : lines_of(result.out)) out.push_back(parse_json(line));
    return out;
}

bool Runner::wait_for_entries(size_t n, bool history, std::chrono::milliseconds limit) const {
    return zarn::test::wait_until([&] { return audit(history).size() >= n; }, limit);
}

std::string Runner::state_file_path() const {
    return dir_ / (std::string("data/spool/.gateway_") + kObjid);
}

std::string Runner::state_file() const {
    return zarn::test::read_file(state_file_path());
}

std::string Runner::state_value(const std::string& name) const {
    for (const auto& line : lines_of(state_file())) {
        const std::string prefix = name + " =";
        if (line.rfind(prefix, 0) == 0) {
            std::string value = line.substr(prefix.size());
            if (!value.empty() && value.front() == ' ') value.erase(0, 1);
            return value;
        }
    }
    return "<none>";
}

void Runner::write_state_file(const std::string& token, int subscription, long long time) const {
    zarn::test::write_file(state_file_path(), "; Corvane lenel\n\n[general]\nSESSION_TOKEN = " + token +
                                                  "\nSUBSCRIPTION_ID = " + std::to_string(subscription) +
                                                  "\nTIME = " + std::to_string(time) + "\n");
}

const json_t* classifiers(const json_t* entry) {
    return json_object_get(json_object_get(entry, "v2"), "classifiers");
}

std::string classifier(const json_t* entry, const char* name) {
    return text_of(json_object_get(classifiers(entry), name), "value");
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
