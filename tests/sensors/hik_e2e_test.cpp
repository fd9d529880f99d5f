// The sensor end to end: `zarn run` with a Hikvision device against the ISAPI simulator, read back with
// `zarn audit list`, and `zarn cli ... sensor probe hikvision` against the simulator's device folders.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hik_test_support.hpp"
#include "zarn_run.hpp"

namespace {

using namespace hik_test;

long long now_ms() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

using zarn::test::classifiers_of;
using zarn::test::ZarnRun;

constexpr char kStarted[] = "Device '1a2b' (Hikvision) started";

// The runner's configuration for one sensor device against the simulator; `env` is added to its environment
// (e.g. a controlled clock).
ZarnRun sensor_runner(const Simulator& sim, const std::map<std::string, std::string>& device,
                      std::map<std::string, std::string> env = {}) {
    zarn::test::ConfigSection section{
        "1a2b", {{"type", "Hikvision"}, {"DEVIP", "127.0.0.1"}, {"HTTP_PORT", std::to_string(sim.port())}}};
    section.values.insert(section.values.end(), device.begin(), device.end());
    return ZarnRun({section}, {{"realm", "site-realm"}, {"debug_modules", "mod_hiksensor:8"}},
                   std::move(env));
}

constexpr char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// The runner's environment for a wall clock that stands at the time written in the file `clock` (UTC) until
// the test writes another; the monotonic clock runs on.
std::map<std::string, std::string> stopped_clock(const std::string& clock) {
    return {{"LD_PRELOAD", kFaketime},
            {"FAKETIME_TIMESTAMP_FILE", clock},
            {"FAKETIME_NO_CACHE", "1"},
            {"DONT_FAKE_MONOTONIC", "1"},
            {"TZ", "UTC"}};
}

std::string message_text(const json_t* entry) {
    return json_text(json_object_get(json_object_get(classifiers_of(entry), "message"), "attrs"), "text");
}

TEST(SensorEndToEnd, SubscribedEventsBecomeAuditEntries) {
    Simulator sim({"--heartbeat", "1"});
    ZarnRun runner = sensor_runner(sim, {{"USEREVENTS", R"(["VMD","IO"])"},
                                         {"ACKNOWLEDGE_REQUIRED", "yes"},
                                         {"ASSOCIATED_DEVICES", R"(["cam-a","cam-b"])"},
                                         {"REALM", "north"}});
    ASSERT_TRUE(runner.start(kStarted)) << runner.log();
    ASSERT_TRUE(wait_for_streams(sim, 1)) << runner.log();

    const long long before = now_ms();
    inject_event(sim, "eventType=linedetection&eventDescription=Line");  // not subscribed
    inject_event(sim, "eventType=VMD&eventState=inactive");              // subscribed, inactive
    // A new occurrence and, in the same chunk, a repeat that is folded into it.
    inject_raw(sim,
               alert_document("VMD", "active", "Motion \"hall\"") + alert_document("VMD", "active", "again"));
    inject_event(sim, "eventType=IO&eventDescription=Door%20contact");
    ASSERT_TRUE(runner.wait_for_entries(2, true)) << runner.log();
    const long long visible = now_ms();

    // Later sightings of an occurrence (updates) are covered on a clock the test sets, below.
    auto history = runner.audit(true);
    ASSERT_EQ(history.size(), 2u) << "the repeat, the inactive and the unsubscribed document give nothing";
    const json_t* vmd_new = history[0].get();
    const json_t* io_new = history[1].get();

    for (const json_t* e : {vmd_new, io_new}) {
        EXPECT_EQ(json_text(e, "objid"), "1a2b");
        EXPECT_EQ(json_integer_value(json_object_get(e, "category")), 47);
        EXPECT_EQ(json_text(e, "realm"), "north");
        EXPECT_EQ(json_strings(json_object_get(e, "witness")),
                  (std::vector<std::string>{"1a2b", "cam-a", "cam-b"}));
        EXPECT_EQ(json_strings(json_object_get(e, "snapshots")),
                  (std::vector<std::string>{"cam-a", "cam-b"}));
        EXPECT_EQ(json_text(json_object_get(classifiers_of(e), "EVENT-SOURCE"), "value"), "sensor");
        EXPECT_EQ(json_text(json_object_get(classifiers_of(e), "ACK"), "value"), "0");
        const long long created = std::stoll(json_text(e, "created"));
        EXPECT_EQ(json_text(e, "inited_at"), json_text(e, "created"));
        EXPECT_GE(created, before);
        EXPECT_LE(created, visible);
    }
    EXPECT_EQ(message_text(vmd_new), "Motion \"hall\"");
    EXPECT_EQ(message_text(io_new), "Door contact");
    EXPECT_NE(json_text(io_new, "context"), json_text(vmd_new, "context"));
    EXPECT_EQ(runner.audit().size(), 2u);

    EXPECT_EQ(runner.log_count("Not subscribed to 'linedetection', skipping"), 1u) << runner.log();
}

// The runner on a stopped clock that the test sets, through libfaketime: a sighting at 0, 1, 3, 4, 6 and 16 s
// of one subscribed type. Each sighting is followed by an unsubscribed marker document, whose DEBUG line
// tells that the sighting before it was taken in.
TEST(SensorEndToEnd, RepeatRuleOnAClockTheTestSets) {
    if (!std::filesystem::exists(kFaketime)) GTEST_SKIP() << "libfaketime is not installed";
    zarn::test::TempDir clock_dir;
    const std::string clock = clock_dir / "clock";
    auto set_clock = [&](int second) {
        char text[32];
        std::snprintf(text, sizeof text, "2026-03-01 10:00:%02d\n", second);
        zarn::test::write_file(clock, text);
    };
    set_clock(0);
    const long long base_ms = 1772359200000LL;  // 2026-03-01 10:00:00 UTC

    Simulator sim({"--heartbeat", "0"});
    ZarnRun runner = sensor_runner(sim, {{"USEREVENTS", R"(["VMD"])"}, {"ACKNOWLEDGE_REQUIRED", "yes"}},
                                   stopped_clock(clock));
    ASSERT_TRUE(runner.start(kStarted)) << runner.log();
    ASSERT_TRUE(wait_for_streams(sim, 1)) << runner.log();

    const int seconds[] = {0, 1, 3, 4, 6, 16};
    size_t taken = 0;
    for (int second : seconds) {
        set_clock(second);
        inject_raw(
            sim, alert_document("VMD", "active", "Motion") + alert_document("linedetection", "active", "x"));
        ASSERT_TRUE(runner.wait_for_log("Not subscribed to 'linedetection', skipping", ++taken, 15s))
            << runner.log();
    }
    ASSERT_TRUE(runner.wait_for_entries(4, true)) << runner.log();
    auto history = runner.audit(true);
    ASSERT_EQ(history.size(), 4u) << "the sightings at 1 s and 4 s are folded away";

    struct Expected {
        int created;
        int inited;
        bool new_occurrence;
    } expected[] = {{0, 0, true}, {3, 0, false}, {6, 0, false}, {16, 16, true}};
    for (size_t i = 0; i < 4; ++i) {
        const json_t* e = history[i].get();
        SCOPED_TRACE(i);
        EXPECT_EQ(json_text(e, "created"), std::to_string(base_ms + expected[i].created * 1000LL));
        EXPECT_EQ(json_text(e, "inited_at"), std::to_string(base_ms + expected[i].inited * 1000LL));
        EXPECT_EQ(json_object_get(classifiers_of(e), "EVENT-SOURCE") != nullptr, expected[i].new_occurrence);
        EXPECT_EQ(json_object_get(classifiers_of(e), "ACK") != nullptr, expected[i].new_occurrence);
    }
    EXPECT_EQ(json_text(history[1].get(), "context"), json_text(history[0].get(), "context"));
    EXPECT_EQ(json_text(history[2].get(), "context"), json_text(history[0].get(), "context"));
    EXPECT_NE(json_text(history[3].get(), "context"), json_text(history[0].get(), "context"));
    EXPECT_EQ(runner.audit().size(), 2u) << "two occurrences";
}

TEST(SensorEndToEnd, StreamQuirksOfRealDevices) {
    const std::vector<std::vector<std::string>> quirks = {
        {"--split", "--jpeg"},
        {"--charset", "--boundary-mismatch", "--http10", "--xml-charset"},
    };
    for (const auto& args : quirks) {
        std::vector<std::string> sim_args = args;
        sim_args.insert(sim_args.end(), {"--heartbeat", "0.5"});
        Simulator sim(sim_args);
        ZarnRun runner = sensor_runner(sim, {{"USEREVENTS", R"(["VMD","IO","PIR"])"}});
        ASSERT_TRUE(runner.start(kStarted)) << runner.log();
        ASSERT_TRUE(wait_for_streams(sim, 1));
        for (const char* type : {"VMD", "IO", "PIR"}) inject_event(sim, std::string("eventType=") + type);
        EXPECT_TRUE(runner.wait_for_entries(3)) << args[0] << "\n" << runner.log();
        std::vector<std::string> texts;
        for (const auto& e : runner.audit()) texts.push_back(message_text(e.get()));
        EXPECT_EQ(texts, (std::vector<std::string>{"Motion alarm", "IO alarm", "PIR alarm"})) << args[0];
        EXPECT_EQ(runner.log_count("Wrong content"), 0u) << runner.log();
        if (args[0] == "--split") {
            Json status = parse_json(http_request("GET", sim.base_url() + "/sim/status").body);
            EXPECT_GT(json_integer_value(json_object_get(status.get(), "pictures_sent")), 0)
                << "pictures were sent";
        }
    }
}

// A run that ends (here on the device closing its stream) is started again on the same state: an occurrence
// seen before and after the reconnection stays one alarm.
TEST(SensorEndToEnd, OccurrenceContinuesAcrossALoopRestart) {
    Simulator sim({"--heartbeat", "1"});
    ZarnRun runner = sensor_runner(sim, {{"USEREVENTS", R"(["VMD"])"}});
    ASSERT_TRUE(runner.start(kStarted)) << runner.log();
    ASSERT_TRUE(wait_for_streams(sim, 1)) << runner.log();
    inject_event(sim, "eventType=VMD&eventDescription=Hall");
    ASSERT_TRUE(runner.wait_for_entries(1, true)) << runner.log();

    http_request("POST", sim.base_url() + "/sim/disconnect");
    ASSERT_TRUE(runner.wait_for_log("Alert stream ended by the device", 1, 10s)) << runner.log();
    auto reopened = http_request("GET", sim.base_url() + "/sim/wait?streams_total=2&timeout_ms=10000");
    ASSERT_EQ(reopened.status, 200) << runner.log();
    ASSERT_TRUE(wait_for_streams(sim, 1)) << runner.log();
    // Sightings within a second of the last one are folded; keep reporting until one counts as an update.
    ASSERT_TRUE(zarn::test::wait_until(
        [&] {
            inject_event(sim, "eventType=VMD");
            return runner.audit(true).size() >= 2;
        },
        10s))
        << runner.log();
    EXPECT_EQ(runner.log_count(kStarted), 2u) << runner.log();
    auto history = runner.audit(true);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(json_text(history[1].get(), "context"), json_text(history[0].get(), "context"))
        << "the occurrence went on across the restart";
    EXPECT_EQ(runner.audit().size(), 1u);
}

TEST(SensorEndToEnd, RefusedCredentialsEndTheRunAndTheRunnerRestartsIt) {
    Simulator sim({"--user", "admin", "--password", "right"});
    ZarnRun runner =
        sensor_runner(sim, {{"USEREVENTS", R"(["VMD"])"}, {"USRNAME", "admin"}, {"PASSWD", "wrong"}});
    ASSERT_TRUE(runner.start(kStarted)) << runner.log();
    EXPECT_TRUE(runner.wait_for_log("Request failed: Response code: 401", 2, 20s)) << runner.log();
    EXPECT_GE(runner.log_count("Device '1a2b' (Hikvision) loop ended with 0; restarting"), 1u);
    EXPECT_TRUE(runner.audit().empty());
}

// A device that closes its stream (a reboot) or cuts it inside a document is asked again after the runner's
// first back-off, not after the silence rule: the alarm it sends right after it is back is stored.
TEST(SensorEndToEnd, DeviceThatEndsItsStreamIsHeardAgainAtOnce) {
    struct Case {
        const char* name;
        const char* fault;  // null: the device closes between documents
    };
    for (const Case& c : {Case{"closed", nullptr}, Case{"cut inside a document", "close-mid"}}) {
        SCOPED_TRACE(c.name);
        Simulator sim({"--heartbeat", "0"});
        ZarnRun runner = sensor_runner(sim, {{"USEREVENTS", R"(["VMD","IO"])"}});
        ASSERT_TRUE(runner.start(kStarted)) << runner.log();
        ASSERT_TRUE(wait_for_streams(sim, 1)) << runner.log();
        if (c.fault) {
            http_request("POST", sim.base_url() + "/sim/misbehave?" + std::string(c.fault) + "=1");
            inject_event(sim, "eventType=VMD");
            http_request("POST", sim.base_url() + "/sim/misbehave?reset=1");
        } else {
            http_request("POST", sim.base_url() + "/sim/disconnect");
        }
        auto reopened =
            http_request("GET", sim.base_url() + "/sim/wait?streams=1&streams_total=2&timeout_ms=8000");
        ASSERT_EQ(reopened.status, 200) << "asked again within the first back-off\n" << runner.log();
        inject_event(sim, "eventType=IO&eventDescription=Back%20again");
        ASSERT_TRUE(runner.wait_for_entries(1)) << runner.log();
        EXPECT_EQ(message_text(runner.audit()[0].get()), "Back again");
        EXPECT_EQ(runner.log_count("Sensor freezed"), 0u) << runner.log();
    }
}

// The runner on a stopped clock that the test moves on (libfaketime): a stream that stays silent for 20 s of
// that clock ends the run, and the runner starts it again.
TEST(SensorEndToEnd, SilentStreamEndsTheRunAndTheRunnerRestartsIt) {
    if (!std::filesystem::exists(kFaketime)) GTEST_SKIP() << "libfaketime is not installed";
    zarn::test::TempDir clock_dir;
    const std::string clock = clock_dir / "clock";
    zarn::test::write_file(clock, "2026-03-01 10:00:00\n");

    Simulator sim({"--stall"});
    ZarnRun runner = sensor_runner(sim, {{"USEREVENTS", R"(["VMD"])"}}, stopped_clock(clock));
    ASSERT_TRUE(runner.start(kStarted)) << runner.log();
    ASSERT_TRUE(wait_for_streams(sim, 1));
    zarn::test::write_file(clock, "2026-03-01 10:00:20\n");
    EXPECT_TRUE(runner.wait_for_log("Sensor freezed", 1, 10s)) << runner.log();
    EXPECT_TRUE(runner.wait_for_log(kStarted, 2, 10s)) << runner.log();
    auto status = http_request("GET", sim.base_url() + "/sim/wait?streams_total=2&timeout_ms=10000");
    EXPECT_EQ(status.status, 200) << "the restarted run opens the stream again: " << status.body;
}

TEST(SensorEndToEnd, ProbeCommandAgainstDeviceFolders) {
    struct Case {
        const char* folder;
        const char* expected;
    };
    const std::vector<Case> cases = {
        // A PTZ camera with channel event capabilities (aliases and an unknown name in the list).
        {"DS-2SE4C425MWG-E-26",
         "Model:        'DS-2SE4C425MWG-E-26'\nFirmware:     'V5.8.1'\n"
         "Serial:       'DS-2SE4C425MWG-E/0000000000AAWRFC0000000'\nAttrs:\n   SENSOREVENTS: "
         "'[{\"type\":\"faceCapture\",\"description\":\"Face "
         "capture\"},{\"type\":\"VMD\",\"description\":\"Motion "
         "detection\"},{\"type\":\"Shelteralarm\",\"description\":\"Video tampering "
         "alarm\"},{\"type\":\"ROI\","
         "\"description\":\"Region of interest\"},{\"type\":\"audioexception\",\"description\":\"Audio "
         "exception "
         "detection\"},{\"type\":\"storageDetection\",\"description\":\"HDD health detection\"},{\"type\":"
         "\"diskfull\",\"description\":\"HDD is full\"},{\"type\":\"diskerror\",\"description\":\"HDD "
         "error\"},{"
         "\"type\":\"nicbroken\",\"description\":\"Network disconnected\"},{\"type\":\"ipconflict\","
         "\"description\":\"IP address conflicted\"},{\"type\":\"illaccess\",\"description\":\"Illegal "
         "access\"}]'\n"},
        // An older camera: the system path through EventCap and SmartCap.
        {"DS-2CD2532F-IWS",
         "Model:        'DS-2CD2532F-IWS'\nFirmware:     'V5.2.0'\nSerial:       "
         "'DS-2CD2532F-IWS00000000CCCH000000000'\nAttrs:\n   SENSOREVENTS: "
         "'[{\"type\":\"diskfull\",\"description\":\"HDD is "
         "full\"},{\"type\":\"diskerror\",\"description\":\"HDD "
         "error\"},{\"type\":\"nicbroken\",\"description\":\"Network "
         "disconnected\"},{\"type\":\"ipconflict\","
         "\"description\":\"IP address conflicted\"},{\"type\":\"illaccess\",\"description\":\"Illegal "
         "access\"},{\"type\":\"ROI\",\"description\":\"Region of interest\"},{\"type\":\"fielddetection\","
         "\"description\":\"Intrusion "
         "detection\"},{\"type\":\"linedetection\",\"description\":\"Line-crossing "
         "detection\"}]'\n"},
    };
    for (const auto& c : cases) {
        // The URL carries the password percent-encoded, as URL rules want it.
        Simulator sim({"--device-dir", fixture_path(std::string("isapi/devices/") + c.folder), "--user",
                       "admin", "--password", "p@ss/w#rd"});
        ZarnRun runner = sensor_runner(sim, {{"USEREVENTS", "[]"}});
        const std::string url = "http://admin:p%40ss%2Fw%23rd@127.0.0.1:" + std::to_string(sim.port());
        auto result = runner.cli({"sensor", "probe", "hikvision", url});
        EXPECT_EQ(result.code, 0) << c.folder << "\n" << result.err;
        EXPECT_EQ(result.out, "Probing '" + url + "'. Please wait...\n" + c.expected) << c.folder;
        // The runner's own probe command reaches the same probe with the same arguments.
        auto probe = runner.command({"probe", "Hikvision", url});
        EXPECT_EQ(probe.code, 0) << probe.err;
        EXPECT_NE(probe.out.find("{\"type\":\"Hikvision\",\"name\":\"" + std::string(c.folder) + "\""),
                  std::string::npos)
            << probe.out;
        EXPECT_NE(probe.out.find("\"SENSOREVENTS\":\"[{\\\"type\\\":"), std::string::npos) << probe.out;
        if (std::string(c.folder) == "DS-2SE4C425MWG-E-26") {
            EXPECT_NE(result.err.find("Event type 'abnormalReboot' not found in the our map"),
                      std::string::npos);
        }
    }
}

TEST(SensorEndToEnd, ProbeCommandReportsRefusals) {
    Simulator sim({"--user", "admin", "--password", "pw"});
    ZarnRun runner = sensor_runner(sim, {{"USEREVENTS", "[]"}});
    const std::string url = "http://admin:nope@127.0.0.1:" + std::to_string(sim.port());
    auto result = runner.cli({"sensor", "probe", "hikvision", url});
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out, "Probing '" + url +
                              "'. Please wait...\nERROR: 'Could not get device information. " +
                              "Response code: 401'\n");
}

}  // namespace
