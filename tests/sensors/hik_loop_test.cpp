// The device loop against the ISAPI simulator, in this process: documents become audit entries and signs of
// life, stop ends a running loop promptly, and every failure ends the run with its message.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hik_loop.hpp"
#include "hik_test_support.hpp"
#include "plugin_host.hpp"
#include "zarn/logger.h"
#include "zarn/utils.h"

namespace {

using namespace hik_test;
using Clock = std::chrono::steady_clock;

class LoopTest : public ::testing::Test {
  protected:
    void SetUp() override { zarn_set_realm(nullptr, "site-realm"); }
    void TearDown() override { zarn_set_realm(nullptr, nullptr); }

    std::unique_ptr<hikvision_sensor_state> make_sensor(const Attrs& attrs) {
        auto state = hik::hikvision_sensor_init(attrs.get(), "1a2b");
        EXPECT_TRUE(state);
        return state;
    }

    // Runs the loop on its own thread; the result arrives through the future.
    std::future<int> start(hikvision_sensor_state& state) {
        return std::async(std::launch::async, [&state, this] {
            return hik::hikvision_sensor_loop(state, &LoopTest::deliver, &delivered_);
        });
    }

    static void deliver(zarn_frame*, void* data) { ++*static_cast<std::atomic<int>*>(data); }

    // The sensor's core runs here without its plug-in file; the host gives it the audit log to push to.
    std::vector<Json> entries() const { return host_.audit_entries(); }

    zarn::test::PluginHost host_{std::vector<std::string>{}};
    std::atomic<int> delivered_{0};
};

TEST_F(LoopTest, DocumentsBecomeEntriesAndStopEndsTheLoopPromptly) {
    Simulator sim({"--heartbeat", "0.3"});
    Attrs attrs{{"DEVIP", "127.0.0.1"},
                {"HTTP_PORT", std::to_string(sim.port())},
                {"USEREVENTS", R"(["VMD"])"},
                {"ASSOCIATED_DEVICES", R"(["cam-a"])"}};
    auto state = make_sensor(attrs);
    auto result = start(*state);
    ASSERT_TRUE(wait_for_streams(sim, 1));
    // Two documents in one part: both are taken in one pass.
    inject_raw(sim,
               alert_document("VMD", "active", "Motion at door") + alert_document("linedetection", "active"));
    ASSERT_TRUE(zarn::test::wait_until([&] { return entries().size() == 1; }, 10s));
    ASSERT_TRUE(zarn::test::wait_until([&] { return delivered_ >= 3; }, 10s))
        << "heartbeats are signs of life";

    const auto begin = Clock::now();
    state->stop = 1;  // all that the stop callback does
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready) << "stop must end the loop within a pass";
    EXPECT_LT(Clock::now() - begin, 2s);
    EXPECT_EQ(result.get(), 0);

    auto list = entries();
    ASSERT_EQ(list.size(), 1u);
    const Json& entry = list[0];
    EXPECT_EQ(json_text(entry.get(), "objid"), "1a2b");
    EXPECT_EQ(json_strings(json_object_get(entry.get(), "witness")),
              (std::vector<std::string>{"1a2b", "cam-a"}));
    EXPECT_EQ(json_strings(json_object_get(entry.get(), "snapshots")), (std::vector<std::string>{"cam-a"}));
}

TEST_F(LoopTest, StopBeforeTheLoopEndsItAfterSetUp) {
    Attrs attrs{{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", "1"}, {"USEREVENTS", "[]"}};
    auto state = make_sensor(attrs);
    state->stop = 1;
    LogCapture log;
    auto result = start(*state);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_FALSE(log.contains("Request failed")) << "no request was made";
}

TEST_F(LoopTest, MissingAddressOrPortAtRunTime) {
    Attrs init_attrs{{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", "1"}, {"USEREVENTS", "[]"}};
    auto state = make_sensor(init_attrs);
    Attrs no_address{{"HTTP_PORT", "1"}};
    Attrs no_port{{"DEVIP", "127.0.0.1"}};
    for (auto [attrs, message] :
         {std::pair{&no_address, "No 'DEVIP' attribute"}, {&no_port, "No 'HTTP_PORT' attribute"}}) {
        state->attrs = attrs->get();
        LogCapture log;
        EXPECT_EQ(hik::hikvision_sensor_loop(*state, nullptr, nullptr), -1);
        EXPECT_TRUE(log.contains(message));
    }
}

TEST_F(LoopTest, FailuresEndTheRunWithTheirMessage) {
    struct Case {
        const char* name;
        std::vector<std::string> sim_args;
        std::string password;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"wrong password",
         {"--user", "admin", "--password", "right"},
         "wrong",
         "Request failed: Response code: 401"},
        {"digest with a wrong password",
         {"--user", "admin", "--password", "right", "--auth", "digest"},
         "wrong",
         "Request failed: Response code: 401"},
        {"refused status", {"--status", "503"}, "", "Request failed: Response code: 503"},
    };
    for (const auto& c : cases) {
        Simulator sim(c.sim_args);
        Attrs with_credentials{{"DEVIP", "127.0.0.1"},
                               {"HTTP_PORT", std::to_string(sim.port())},
                               {"USRNAME", "admin"},
                               {"PASSWD", c.password},
                               {"USEREVENTS", R"(["VMD"])"}};
        Attrs without{
            {"DEVIP", "127.0.0.1"}, {"HTTP_PORT", std::to_string(sim.port())}, {"USEREVENTS", R"(["VMD"])"}};
        auto state = make_sensor(c.password.empty() ? without : with_credentials);
        LogCapture log;
        auto result = start(*state);
        ASSERT_EQ(result.wait_for(15s), std::future_status::ready) << c.name;
        EXPECT_EQ(result.get(), 0) << c.name;
        EXPECT_EQ(log.count(c.message), 1u) << c.name;
    }
}

// A device that ends its response (a reboot, a restart of its service) or cuts it inside a document ends the
// run at once, so that the host's next run hears its alarms: the documents that came before the end are kept,
// and nothing waits for the silence rule.
TEST_F(LoopTest, EndedResponseEndsTheRunAtOnce) {
    struct Case {
        const char* name;
        const char* fault;  // switched on before the last document; null: the device closes between documents
        const char* message;
    };
    const std::vector<Case> cases = {
        {"closed between documents", nullptr, "Alert stream ended by the device"},
        {"cut inside a document", "close-mid",
         "Alert stream ended by the device in the middle of a document"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Simulator sim({"--heartbeat", "0"});
        Attrs attrs{
            {"DEVIP", "127.0.0.1"}, {"HTTP_PORT", std::to_string(sim.port())}, {"USEREVENTS", R"(["VMD"])"}};
        auto state = make_sensor(attrs);
        LogCapture log;
        delivered_ = 0;
        const size_t stored = entries().size();
        auto result = start(*state);
        ASSERT_TRUE(wait_for_streams(sim, 1));
        inject_event(sim, "eventType=VMD&eventDescription=Before%20the%20end");
        ASSERT_TRUE(zarn::test::wait_until([&] { return delivered_ >= 1; }, 10s));
        const auto begin = Clock::now();
        if (c.fault) {
            http_request("POST", sim.base_url() + "/sim/misbehave?" + c.fault + "=1");
            inject_event(sim, "eventType=VMD");
        } else {
            http_request("POST", sim.base_url() + "/sim/disconnect");
        }
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "the run ends with the response";
        EXPECT_LT(Clock::now() - begin, 5s);
        EXPECT_EQ(result.get(), 0);
        EXPECT_EQ(log.count(c.message), 1u);
        EXPECT_EQ(log.count("Sensor freezed"), 0u);
        EXPECT_EQ(entries().size(), stored + 1) << "the document before the end was taken";
    }
}

// A garbled document is skipped and logged; the stream stays open and the alarm right after it is stored.
TEST_F(LoopTest, GarbledDocumentKeepsTheStream) {
    Simulator sim({"--heartbeat", "0"});
    Attrs attrs{
        {"DEVIP", "127.0.0.1"}, {"HTTP_PORT", std::to_string(sim.port())}, {"USEREVENTS", R"(["VMD"])"}};
    auto state = make_sensor(attrs);
    LogCapture log;
    auto result = start(*state);
    ASSERT_TRUE(wait_for_streams(sim, 1));
    http_request("POST", sim.base_url() + "/sim/misbehave?malformed=1");
    inject_event(sim, "eventType=VMD&eventDescription=Garbled");
    http_request("POST", sim.base_url() + "/sim/misbehave?reset=1");
    inject_event(sim, "eventType=VMD&eventDescription=Right%20after");
    ASSERT_TRUE(zarn::test::wait_until([&] { return entries().size() == 1; }, 10s)) << sim.log();
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "the run goes on";
    state->stop = 1;
    EXPECT_EQ(result.get(), 0);

    EXPECT_EQ(log.count("Wrong content of response: '<EventNotificationAlert"), 1u);
    EXPECT_EQ(log.count("(skipped; 1 skipped on this stream)"), 1u);
    const std::string stored = zarn::test::dump_json(entries()[0].get());
    EXPECT_NE(stored.find("Right after"), std::string::npos) << stored;
    Json status = parse_json(http_request("GET", sim.base_url() + "/sim/status").body);
    EXPECT_EQ(json_integer_value(json_object_get(status.get(), "streams_total")), 1) << "no reconnection";
}

TEST(SilenceRuleTest, WholeSecondsBeyondTheLimitEndTheStream) {
    constexpr time_t kLast = 1'700'000'000;
    const std::vector<std::pair<time_t, bool>> cases = {
        {0, false},   {1, false},  {hik::kSilenceSeconds, false}, {hik::kSilenceSeconds + 1, true},
        {3600, true}, {-5, false},  // a clock set back does not count as silence
    };
    for (const auto& [elapsed, silent] : cases)
        EXPECT_EQ(hik::stream_silent(kLast, kLast + elapsed), silent) << elapsed << " s";
}

TEST_F(LoopTest, UnreachableDevice) {
    ClosedPort closed;
    Attrs attrs{{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", closed.text()}, {"USEREVENTS", "[]"}};
    auto state = make_sensor(attrs);
    LogCapture log;
    auto result = start(*state);
    ASSERT_EQ(result.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_TRUE(log.contains("Request failed: Couldn't connect to server"));
}

TEST_F(LoopTest, CredentialsWithUrlCharactersReachTheDevice) {
    const std::string password = "P@ss/w#rd:1%";
    for (const char* auth : {"basic", "digest"}) {
        Simulator sim({"--user", "op", "--password", password, "--auth", auth, "--heartbeat", "0.2"});
        Attrs attrs{{"DEVIP", "127.0.0.1"},
                    {"HTTP_PORT", std::to_string(sim.port())},
                    {"USRNAME", "op"},
                    {"PASSWD", password},
                    {"USEREVENTS", "[]"}};
        auto state = make_sensor(attrs);
        delivered_ = 0;
        auto result = start(*state);
        EXPECT_TRUE(zarn::test::wait_until([&] { return delivered_ >= 1; }, 10s)) << auth << "\n"
                                                                                  << sim.log();
        state->stop = 1;
        EXPECT_EQ(result.get(), 0);
    }
}

TEST_F(LoopTest, TraceShowsDataAndParsedEvents) {
    Simulator sim({"--heartbeat", "0"});
    Attrs attrs{{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", std::to_string(sim.port())}, {"USEREVENTS", "[]"}};
    auto state = make_sensor(attrs);
    state->verbose = 1;
    LogCapture log;
    auto result = start(*state);
    ASSERT_TRUE(wait_for_streams(sim, 1));
    inject_event(sim, "eventType=IO&eventDescription=Door");
    EXPECT_TRUE(zarn::test::wait_until([&] { return delivered_ >= 1; }, 10s));
    state->stop = 1;
    EXPECT_EQ(result.get(), 0);
    EXPECT_TRUE(log.contains("Parsed event: type:'IO', state:'active', descr:'Door'"));
    EXPECT_TRUE(log.contains("[00001a2b] Incomming Data: '"));
}

}  // namespace
