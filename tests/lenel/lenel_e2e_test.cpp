// The gateway end to end: `zarn run` with a Lenel device against the OnGuard simulator, read back through
// `zarn audit list`, the state file and the simulator's own counters and log.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>

#include "lenel_e2e_support.hpp"
#include "lenel_rest.hpp"
#include "lenel_translation.hpp"

using namespace lenel_e2e;

namespace {

// The first four groups of the context the gateway derives for the simulator's logged event `logged` (the
// fifth is the host's UUID node).
std::string expected_prefix(const json_t* logged, long long seconds) {
    lenel::OnGuardEvent e;
    auto i = [&](const char* name) { return integer_of(logged, name); };
    e.alarm_ack_blue_channel = static_cast<int16_t>(i("alarm_ack_blue_channel"));
    e.alarm_ack_green_channel = static_cast<int16_t>(i("alarm_ack_green_channel"));
    e.alarm_ack_red_channel = static_cast<int16_t>(i("alarm_ack_red_channel"));
    e.alarm_blue_channel = static_cast<int16_t>(i("alarm_blue_channel"));
    e.alarm_green_channel = static_cast<int16_t>(i("alarm_green_channel"));
    e.alarm_red_channel = static_cast<int16_t>(i("alarm_red_channel"));
    e.alarm_priority = static_cast<int16_t>(i("alarm_priority"));
    e.controller_id = static_cast<uint16_t>(i("controller_id"));
    e.device_id = static_cast<uint16_t>(i("device_id"));
    e.subdevice_id = static_cast<uint16_t>(i("subdevice_id"));
    e.event_type = static_cast<uint8_t>(i("event_type"));
    e.event_subtype = static_cast<uint16_t>(i("event_subtype"));
    e.badge_id = std::max(0LL, i("badge_id"));
    e.cardholder_key = static_cast<int32_t>(std::max(0LL, i("cardholder_key")));
    e.time = seconds;
    return lenel::context_prefix(lenel::context_hash(lenel::hash_string(e)), seconds);
}

std::string prefix_of(const std::string& context) {
    return context.substr(0, 23);
}

// The logged events the simulator holds, as logged_events shows them.
Json sim_events(const Simulator& sim) {
    return parse_json(sim_test::http_get(sim.url("/sim/events")).body);
}
const json_t* event_items(const Json& events) {
    const json_t* items = json_object_get(events.get(), "item_list");
    return items ? items : events.get();
}

// The serial number the simulator gave the one event of an injection.
long long serial_of(const std::string& injected) {
    Json reply = parse_json(injected);
    return json_integer_value(json_array_get(json_object_get(reply.get(), "serial_numbers"), 0));
}

std::set<long long> timestamps_of(const std::vector<Json>& entries) {
    std::set<long long> out;
    for (const auto& e : entries) out.insert(std::stoll(classifier_value(e.get(), "TIMESTAMP")));
    return out;
}

TEST(LenelEndToEnd, FirstRunLiveAlarmsAndTheStateFile) {
    Simulator sim({"--keep-alive-timeout", "3"});
    Runner runner(sim);
    runner.start();
    ASSERT_TRUE(sim.wait("bound=1")) << runner.log();

    // After the set-up: a new session and subscription, and no event time yet.
    ASSERT_TRUE(zarn::test::wait_until([&] { return runner.state_value("SUBSCRIPTION_ID") != "-1"; }, 10s));
    const std::string file = runner.state_file();
    EXPECT_EQ(file.substr(0, file.find('\n')), "; Corvane lenel");
    EXPECT_NE(file.find("[general]"), std::string::npos);
    const std::string token = runner.state_value("SESSION_TOKEN");
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(runner.state_value("TIME"), "0");
    EXPECT_EQ(sim.requests("authentication"), 1);

    // A first run: the first event only sets the time; the next one is translated; an unsubscribed event
    // (type 4 subtype 12) and a subscribed one of an unmapped device give what the tables say.
    const long long base = (now_ms() / 1000 - 100) * 1000;
    sim.inject(event_json(base));
    sim.inject(event_json(
        base + 1000,
        R"("description":"Door \"A\" Granted","cardholder_first_name":"Ann","cardholder_last_name":"O\"Neil")"));
    sim.inject(event_json(base + 2000, R"("event_subtype":12)"));
    sim.inject(event_json(base + 3000, R"("device_id":99,"event_subtype":11,"description":"Forced")"));
    ASSERT_TRUE(runner.wait_for_entries(2)) << runner.log();
    auto entries = runner.audit();
    ASSERT_EQ(entries.size(), 2u) << runner.log();

    Json logged = sim_events(sim);
    const json_t* items = event_items(logged);
    ASSERT_EQ(json_array_size(items), 4u);

    const json_t* alarm = entries[0].get();
    EXPECT_EQ(text_of(alarm, "objid"), kObjid);
    EXPECT_EQ(integer_of(alarm, "category"), 6);
    EXPECT_EQ(prefix_of(text_of(alarm, "context")),
              expected_prefix(json_array_get(items, 1), base / 1000 + 1));
    EXPECT_EQ(classifier_value(alarm, "CARDHOLDER-FIRST-NAME"), "Ann");
    EXPECT_EQ(classifier_value(alarm, "CARDHOLDER-LAST-NAME"), "O\"Neil");
    EXPECT_EQ(classifier_value(alarm, "BADGE-ID"), "1234");
    EXPECT_EQ(classifier_value(alarm, "ACCESS"), "1");
    EXPECT_EQ(classifier_value(alarm, "EVENT-TYPE"), "1");
    EXPECT_EQ(classifier_value(alarm, "EVENT-SOURCE"), "gateway");
    EXPECT_EQ(classifier_value(alarm, "EXTERNAL"), "1");
    EXPECT_EQ(classifier_value(alarm, "ALARM-ID"), "4");
    EXPECT_EQ(classifier_value(alarm, "PANEL-ID"), "7");
    EXPECT_EQ(classifier_value(alarm, "TIMESTAMP"), std::to_string(base / 1000 + 1));
    EXPECT_EQ(classifier_value(alarm, "SERIAL-NUMBER"),
              std::to_string(integer_of(json_array_get(items, 1), "serial_number")));
    EXPECT_EQ(classifier_value(alarm, "ACK-REQUIRE"), "0");
    EXPECT_EQ(text_of(json_object_get(json_object_get(classifiers_of(alarm), "message"), "attrs"), "text"),
              "Door \"A\" Granted by Ann O\"Neil");
    EXPECT_EQ(strings_of(json_object_get(alarm, "witness")),
              (std::vector<std::string>{kObjid, "cam-a", "cam-b"}));
    EXPECT_EQ(strings_of(json_object_get(alarm, "snapshots")), (std::vector<std::string>{"cam-a", "cam-b"}));

    const json_t* unmapped = entries[1].get();
    EXPECT_EQ(classifier_value(unmapped, "EVENT-TYPE"), "2");
    EXPECT_EQ(strings_of(json_object_get(unmapped, "snapshots")), std::vector<std::string>{});

    // The newest event time reaches the state file; the session stays.
    ASSERT_TRUE(zarn::test::wait_until(
        [&] { return runner.state_value("TIME") == std::to_string(base / 1000 + 3); }, 10s))
        << runner.state_file();
    EXPECT_EQ(runner.state_value("SESSION_TOKEN"), token);
}

// Two alarms of one reader, type and second that differ only in their serial are two entries, each with its
// own serial (so each can be acknowledged), and a restart's catch-up of the same second names the same two.
TEST(LenelEndToEnd, AlarmsDifferingOnlyInSerialAreTwoEntries) {
    Simulator sim({"--keep-alive-timeout", "3", "--fractional-seconds"});
    Runner runner(sim);
    runner.start();
    ASSERT_TRUE(sim.wait("bound=1")) << runner.log();
    const long long base = (now_ms() / 1000 - 50) * 1000;
    sim.inject(event_json(base, R"("badge_id":1)"));  // a first run's first event only sets the time
    sim.inject(event_json(base + 1100, R"("serial_number":5001)"));
    sim.inject(event_json(base + 1600, R"("serial_number":5002)"));
    ASSERT_TRUE(runner.wait_for_entries(2)) << runner.log();
    auto entries = runner.audit();
    ASSERT_EQ(entries.size(), 2u) << runner.log();
    std::set<std::string> contexts;
    std::set<std::string> serials;
    for (const auto& e : entries) {
        contexts.insert(text_of(e.get(), "context"));
        serials.insert(classifier_value(e.get(), "SERIAL-NUMBER"));
    }
    EXPECT_EQ(serials, (std::set<std::string>{"5001", "5002"}));
    EXPECT_EQ(contexts.size(), 2u);
    ASSERT_EQ(runner.stop(), 0) << runner.log();

    // From the second before them: the catch-up reads all three back; only the one never translated is new.
    runner.write_state_file(runner.state_value("SESSION_TOKEN"), -1, base / 1000);
    runner.start();
    ASSERT_TRUE(runner.wait_for_entries(3, false, 20s)) << runner.log();
    entries = runner.audit();
    ASSERT_EQ(entries.size(), 3u) << runner.log();
    size_t same = 0;
    for (const auto& e : entries) same += contexts.count(text_of(e.get(), "context"));
    EXPECT_EQ(same, 2u);
}

// A restart finds the saved session and subscription: a valid session is kept (no log-in) and the old
// subscription replaced; an expired one is logged in anew and the new token saved.
TEST(LenelEndToEnd, RestartKeepsOrRenewsTheSession) {
    Simulator sim;
    Runner again(sim);
    again.start();
    ASSERT_TRUE(sim.wait("bound=1")) << again.log();
    ASSERT_TRUE(zarn::test::wait_until([&] { return again.state_value("SUBSCRIPTION_ID") != "-1"; }, 10s));
    ASSERT_EQ(again.stop(), 0) << again.log();
    const std::string token = again.state_value("SESSION_TOKEN");
    const std::string subscription = again.state_value("SUBSCRIPTION_ID");
    {
        // The same folder again, as a restarted host finds it.
        again.start();
        ASSERT_TRUE(sim.wait("bound=1")) << again.log();
        ASSERT_TRUE(zarn::test::wait_until(
            [&] { return again.state_value("SUBSCRIPTION_ID") != subscription; }, 10s));
        EXPECT_EQ(sim.requests("authentication"), 1) << "a valid session is kept";
        EXPECT_EQ(sim.requests("subscription_delete"), 1) << "the old subscription goes";
        EXPECT_EQ(sim.requests("subscription_create"), 2);
        EXPECT_EQ(again.state_value("SESSION_TOKEN"), token);
        ASSERT_EQ(again.stop(), 0);

        sim.post("/sim/sessions/expire");
        again.start();
        ASSERT_TRUE(sim.wait("bound=1")) << again.log();
        ASSERT_TRUE(zarn::test::wait_until([&] { return again.state_value("SESSION_TOKEN") != token; }, 10s))
            << again.log();
        EXPECT_EQ(again.log_count("Session token is invalid: " + lenel::token_prefix(token)), 1u)
            << again.log();
        EXPECT_EQ(again.log_count("Session token is invalid: " + token), 0u) << "never the whole token";
        EXPECT_EQ(sim.requests("authentication"), 2);
    }
}

struct CatchUpCase {
    const char* name;
    const char* utc_offset;  // of the simulator's logged timestamps
    bool live_end;           // the window's end is fixed by live events (else by the quiet time-out)
    bool fractional;         // the logged timestamps carry milliseconds
};

class CatchUp : public testing::TestWithParam<CatchUpCase> {};

// Events logged while the gateway was away are caught up once, in order, both window ends included, across
// more than one page, whatever the offset of their timestamps and the gateway's own zone.
TEST_P(CatchUp, EventsLoggedWhileAwayComeOnceInOrder) {
    const CatchUpCase& c = GetParam();
    std::vector<std::string> args{"--utc-offset", c.utc_offset, "--keep-alive-timeout", "3"};
    if (c.fractional) args.push_back("--fractional-seconds");
    Simulator sim(args);
    const long long ms = c.fractional ? 250 : 0;
    Runner runner(sim, {}, {{"TZ", "America/St_Johns"}});
    const long long saved = now_ms() / 1000 - 1000;
    runner.write_state_file("", -1, saved);

    constexpr int kLogged = 120;
    std::string events = "[" + event_json((saved - 1) * 1000 + ms, R"("live":false)");  // before the window
    for (int k = 0; k < kLogged; ++k)
        events += "," + event_json((saved + k) * 1000 + ms,
                                   "\"live\":false,\"badge_id\":" + std::to_string(5000 + k));
    events += "]";
    sim.inject(events);

    runner.start();
    ASSERT_TRUE(sim.wait("bound=1")) << runner.log();
    size_t expected = kLogged;
    const long long end = saved + 500;
    long long live_serial = 0;
    if (c.live_end) {
        // The first live event only moves the time; the next one fixes the window's end at the first.
        // At fractions of a second too, when OnGuard logs them: the catch-up reads through the end of the
        // window's last second.
        live_serial = serial_of(sim.inject(event_json(end * 1000 + ms, R"("badge_id":7777)")));
        sim.inject(event_json((end + 1) * 1000 + ms, R"("badge_id":7778)"));
        expected += 2;
    }
    ASSERT_TRUE(runner.wait_for_entries(expected, false, 30s)) << runner.log();
    auto entries = runner.audit();
    ASSERT_EQ(entries.size(), expected) << runner.log();
    auto stamps = timestamps_of(entries);
    EXPECT_EQ(stamps.count(saved - 1), 0u) << "before the window";
    EXPECT_EQ(stamps.count(saved), 1u) << "the window's start";
    if (c.live_end) {
        EXPECT_EQ(stamps.count(end), 1u) << "the window's end";
    }

    // Once and in order: the history holds each caught-up event once, oldest first.
    auto history = runner.audit(true);
    long long previous = 0;
    size_t caught_up = 0;
    for (const auto& e : history) {
        const long long t = std::stoll(classifier_value(e.get(), "TIMESTAMP"));
        if (t > end) continue;
        EXPECT_GE(t, previous);
        previous = t;
        ++caught_up;
    }
    EXPECT_EQ(caught_up, expected - (c.live_end ? 1 : 0));

    if (c.live_end) {
        // An event seen both in the catch-up and live again names the same entry.
        sim.inject(
            event_json(end * 1000 + ms, R"("badge_id":7777,"serial_number":)" + std::to_string(live_serial)));
        ASSERT_TRUE(runner.wait_for_entries(history.size() + 1, true)) << runner.log();
        EXPECT_EQ(runner.audit().size(), expected);
    }

    // With the whole window fetched, TIME moves past the saved time (at the latest when the device goes).
    ASSERT_EQ(runner.stop(), 0) << runner.log();
    EXPECT_GE(std::stoll(runner.state_value("TIME")), c.live_end ? end : saved + kLogged)
        << runner.state_file();
}

INSTANTIATE_TEST_SUITE_P(Windows, CatchUp,
                         testing::Values(CatchUpCase{"PlusTwoLiveEnd", "+02:00", true, false},
                                         CatchUpCase{"MinusFiveThirtyQuietEnd", "-05:30", false, false},
                                         CatchUpCase{"ZuluFractionalLiveEnd", "Z", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class OnGuardClockBehind : public testing::TestWithParam<int> {};

// With OnGuard's clock behind the host's, a quiet catch-up still ends on OnGuard's clock: the TIME it leaves
// is never ahead of OnGuard, so the events OnGuard logs during the following outage are all fetched by the
// next run.
TEST_P(OnGuardClockBehind, EventsLoggedDuringAnOutageAreAllFetched) {
    const int behind = GetParam();
    Simulator sim({"--clock-offset", "-" + std::to_string(behind), "--keep-alive-timeout", "3"});
    auto onguard_ms = [&] { return now_ms() - behind * 1000LL; };
    Runner runner(sim);
    runner.write_state_file("", -1, onguard_ms() / 1000 - 100);
    runner.start();
    ASSERT_TRUE(sim.wait("bound=1")) << runner.log();
    // No live event: the window is fixed by the quiet time-out and fetched once.
    ASSERT_TRUE(zarn::test::wait_until([&] { return sim.requests("logged_events") >= 1; }, 20s))
        << runner.log();
    ASSERT_EQ(runner.stop(), 0) << runner.log();
    EXPECT_LE(std::stoll(runner.state_value("TIME")), onguard_ms() / 1000 + 2) << "TIME is OnGuard's time";
    EXPECT_EQ(runner.log_count("carry no Date"), 0u) << runner.log();

    // The outage: OnGuard logs five alarms now, on its own clock.
    std::string events = "[";
    for (int k = 0; k < 5; ++k) {
        events += (k ? "," : "") + event_json(onguard_ms() + k * 100,
                                              "\"live\":false,\"badge_id\":" + std::to_string(6000 + k));
    }
    sim.inject(events + "]");

    runner.start();
    ASSERT_TRUE(sim.wait("bound=1")) << runner.log();
    ASSERT_TRUE(runner.wait_for_entries(5, false, 20s)) << runner.log();
    EXPECT_EQ(runner.audit().size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Seconds, OnGuardClockBehind, testing::Values(5, 120, 3600),
                         [](const auto& info) { return std::to_string(info.param) + "Behind"; });

// Keep-alives hold the connection past its time-out; without them the loop ends and the runner starts it
// again on the same state.
TEST(LenelEndToEnd, KeepAlivesHoldTheConnectionAndTheirAbsenceEndsIt) {
    Simulator sim({"--keep-alive-timeout", "0.6", "--connection-timeout", "2"});
    Runner runner(sim);
    runner.start();
    ASSERT_TRUE(sim.wait("bound=1")) << runner.log();
    // More than the connection time-out's worth of keep-alives (every 0.2 s).
    ASSERT_TRUE(runner.wait_for_log("Checking message: {}", 15)) << runner.log();
    EXPECT_EQ(runner.log_count("Broken websocket connection"), 0u) << runner.log();

    sim.post("/sim/misbehave?no-keep-alive=1");
    ASSERT_TRUE(runner.wait_for_log("Broken websocket connection")) << runner.log();
    sim.post("/sim/misbehave?reset=1");
    ASSERT_TRUE(runner.wait_for_log("(Lenel) started", 2)) << runner.log();
    // The new run connects anew (the old bridge may still count as bound until then).
    EXPECT_TRUE(zarn::test::wait_until([&] { return sim.requests("subscription_create") == 2; }, 20s))
        << runner.log();
}

// The subscription's binding is renewed after six days, on a clock the test moves.
TEST(LenelEndToEnd, SixDayRenewal) {
    const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    if (!std::filesystem::exists(faketime)) GTEST_SKIP() << "libfaketime is not installed";
    zarn::test::TempDir clock_dir;
    const std::string clock = clock_dir / "clock";
    zarn::test::write_file(clock, "@2026-03-01 10:00:00\n");

    // Keep-alives every 0.1 s: after the jump a text comes before any quiet wait ends.
    Simulator sim({"--keep-alive-timeout", "0.3"});
    Runner runner(sim, {},
                  {{"LD_PRELOAD", faketime}, {"FAKETIME_TIMESTAMP_FILE", clock}, {"FAKETIME_NO_CACHE", "1"}});
    runner.start();
    ASSERT_TRUE(sim.wait("bound=1")) << runner.log();
    ASSERT_TRUE(zarn::test::wait_until([&] { return sim.log_count("ModifySubscription bound") >= 1; }, 10s));
    EXPECT_EQ(sim.log_count("ModifySubscription bound"), 1u);
    // The loop takes the binding's time when it starts reading: a keep-alive read means the jump comes after.
    ASSERT_TRUE(runner.wait_for_log("Checking message: {}")) << runner.log();

    zarn::test::write_file(clock, "@2026-03-07 10:00:30\n");
    ASSERT_TRUE(zarn::test::wait_until([&] { return sim.log_count("ModifySubscription bound") >= 2; }, 15s))
        << sim.log() << runner.log();
    EXPECT_EQ(runner.log_count("Broken websocket connection"), 0u) << runner.log();
    EXPECT_EQ(runner.log_count("(Lenel) started"), 1u);
}

// A reply to ModifySubscription naming another subscription replaces the saved id.
TEST(LenelEndToEnd, ModifySubscriptionReplyReplacesTheId) {
    Simulator sim({"--keep-alive-timeout", "0.6"});
    Runner runner(sim);
    runner.start();
    ASSERT_TRUE(sim.wait("bound=1")) << runner.log();
    ASSERT_TRUE(zarn::test::wait_until([&] { return runner.state_value("SUBSCRIPTION_ID") != "-1"; }, 10s));
    EXPECT_NE(runner.state_value("SUBSCRIPTION_ID"), "4242");
    sim.post("/sim/push", R"({"I":"2","R":{"id":4242,"filter":"business_event_class eq 'hardware_event'"}})");
    ASSERT_TRUE(zarn::test::wait_until([&] { return runner.state_value("SUBSCRIPTION_ID") == "4242"; }, 10s))
        << runner.log();
}

struct ConnectionCase {
    const char* name;
    std::vector<std::string> sim_args;
    std::map<std::string, std::string> device;
};

class Connections : public testing::TestWithParam<ConnectionCase> {};

// Over https/wss with the simulator's self-signed certificate, and with protocol 2.0 and an OIDC token.
TEST_P(Connections, AlarmsArrive) {
    const ConnectionCase& c = GetParam();
    Simulator sim(c.sim_args);
    Runner runner(sim, c.device);
    runner.start();
    ASSERT_TRUE(sim.wait("bound=1")) << runner.log() << sim.log();
    const long long base = (now_ms() / 1000 - 10) * 1000;
    sim.inject(event_json(base));
    sim.inject(event_json(base + 1000));
    ASSERT_TRUE(runner.wait_for_entries(1)) << runner.log();
    EXPECT_EQ(classifier_value(runner.audit()[0].get(), "TIMESTAMP"), std::to_string(base / 1000 + 1));
    EXPECT_EQ(sim.requests("authentication"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Connections,
    testing::Values(ConnectionCase{"HttpsAndWss", {"--https"}, {{"LENEL_SCHEME", "https"}}},
                    ConnectionCase{
                        "Protocol2WithOidcToken",
                        {"--oidc-token", "oidc-abc"},
                        {{"LENEL_PROTO_VERSION", "2.0"}, {"LENEL_OIDC_TOKEN", "oidc-abc"}, {"USRNAME", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// stop ends a waiting loop at the end of its pass; the runner then destroys the device and exits.
TEST(LenelEndToEnd, StopEndsTheLoopPromptly) {
    Simulator sim;
    Runner runner(sim);
    runner.start();
    ASSERT_TRUE(sim.wait("bound=1")) << runner.log();
    ASSERT_EQ(runner.stop(SIGTERM, 5s), 0) << runner.log();
    EXPECT_EQ(runner.log_count("(Lenel) stopped"), 1u) << runner.log();
    EXPECT_EQ(runner.log_count("Loaded module 'mod_lenelgw' (Lenel gateway support)"), 1u) << runner.log();
}

}  // namespace
