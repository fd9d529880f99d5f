// Acknowledgements end to end: `zarn run` with a gateway device against the OnGuard simulator; an operator
// acknowledges the gateway's alarms with `zarn audit ack` (the HTTP API's own handler), the gateway calls
// AcknowledgeAlarm and its confirmation takes the entry off the host's list of unconfirmed ones.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "lenel_e2e_support.hpp"

using namespace lenel_e2e;

namespace {

// The stored entry of a context.
Json entry_of(const Runner& runner, const std::string& context) {
    for (auto& entry : runner.audit())
        if (text_of(entry.get(), "context") == context) return std::move(entry);
    return nullptr;
}

bool confirmed(const Runner& runner, const std::string& context) {
    Json entry = entry_of(runner, context);
    return entry && classifier_value(entry.get(), "ACK-CONFIRM") == "1";
}

// "YYYY-MM-DDTHH:MM:SS+00:00" of a time.
std::string utc_text(long long seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &parts);
    return text;
}

Json acknowledgements(const Simulator& sim) {
    return parse_json(sim_test::http_get(sim.url("/sim/acknowledgements")).body);
}

// The gateway reads the host's list every 200 ms instead of 5 s; each read is a debug line of level 10.
constexpr char kPollLine[] = ", resp: ";

TEST(LenelAcknowledgementEndToEnd, OperatorAcknowledgementsReachOnGuard) {
    Simulator sim;
    Runner runner(sim, {{"LENEL_ACK_POLL_MS", "200"}}, {}, 10);
    runner.start();
    ASSERT_TRUE(sim.wait("bound=1")) << runner.log();

    // The first event of a first run only sets the time; the next three become alarms.
    const long long base = (now_ms() / 1000 - 100) * 1000;
    for (int i = 0; i < 4; ++i)
        sim.inject(event_json(base + i * 1000, R"("description":"Door Forced Open")"));
    ASSERT_TRUE(runner.wait_for_entries(3)) << runner.log();
    std::vector<std::string> contexts;
    std::vector<long long> serials;
    for (const auto& entry : runner.audit()) {
        contexts.push_back(text_of(entry.get(), "context"));
        serials.push_back(std::stoll(classifier_value(entry.get(), "SERIAL-NUMBER")));
    }
    ASSERT_EQ(contexts.size(), 3u);

    // With a note (status 2), then without (status 1).
    auto acked = runner.audit_command({"ack", contexts[0], "Checked: \"door\" closed"});
    ASSERT_EQ(acked.code, 0) << acked.err;
    ASSERT_TRUE(sim.wait("acknowledgements=1&timeout_ms=20000")) << runner.log();
    acked = runner.audit_command({"ack", contexts[1]});
    ASSERT_EQ(acked.code, 0) << acked.err;
    ASSERT_TRUE(sim.wait("acknowledgements=2&timeout_ms=20000")) << runner.log();
    ASSERT_TRUE(zarn::test::wait_until([&] { return confirmed(runner, contexts[0]); }, 20s)) << runner.log();
    ASSERT_TRUE(zarn::test::wait_until([&] { return confirmed(runner, contexts[1]); }, 20s)) << runner.log();

    // OnGuard forgets the session: the acknowledgement is refused once, the gateway logs in again, saves
    // the new token, and the next poll sends it.
    const std::string old_token = runner.state_value("SESSION_TOKEN");
    sim.post("/sim/sessions/expire");
    acked = runner.audit_command({"ack", contexts[2], "late"});
    ASSERT_EQ(acked.code, 0) << acked.err;
    ASSERT_TRUE(sim.wait("acknowledgements=3&timeout_ms=30000")) << runner.log();
    ASSERT_TRUE(zarn::test::wait_until([&] { return confirmed(runner, contexts[2]); }, 20s)) << runner.log();
    EXPECT_GE(runner.log_count("Can't be acknowledged. Response code: 401"), 1u) << runner.log();
    EXPECT_NE(runner.state_value("SESSION_TOKEN"), old_token);
    EXPECT_FALSE(runner.state_value("SESSION_TOKEN").empty());

    Json list = acknowledgements(sim);
    ASSERT_EQ(json_array_size(list.get()), 3u);
    const struct {
        long long status;
        const char* note;  // null: no AckNotes
    } expected[] = {{2, "Checked: \"door\" closed"}, {1, nullptr}, {2, "late"}};
    for (size_t i = 0; i < 3; ++i) {
        const json_t* record = json_array_get(list.get(), i);
        const json_t* in = json_object_get(json_object_get(record, "body"), "in_parameter_value_map");
        EXPECT_EQ(integer_of(record, "serial_number"), serials[i]);
        EXPECT_EQ(integer_of(record, "panel_id"), 7);
        EXPECT_EQ(integer_of(record, "alarm_id"), 4);
        EXPECT_EQ(integer_of(record, "ack_status"), expected[i].status);
        EXPECT_EQ(integer_of(in, "AckStatus"), expected[i].status);
        Json entry = entry_of(runner, contexts[i]);
        EXPECT_EQ(text_of(record, "alarm_time"),
                  utc_text(std::stoll(classifier_value(entry.get(), "TIMESTAMP"))));
        if (expected[i].note)
            EXPECT_EQ(text_of(in, "AckNotes"), expected[i].note);
        else
            EXPECT_EQ(json_object_get(in, "AckNotes"), nullptr);
        EXPECT_EQ(strings_of(json_object_get(entry.get(), "witness")),
                  (std::vector<std::string>{kObjid, "cam-a", "cam-b"}));
    }
    // Each acknowledgement went out once: confirmed entries leave the list, however often it is read again.
    const size_t polls = runner.log_count(kPollLine);
    ASSERT_TRUE(runner.wait_for_log(kPollLine, polls + 5)) << runner.log();
    EXPECT_EQ(json_array_size(acknowledgements(sim).get()), 3u);
    EXPECT_EQ(runner.stop(), 0);
}

}  // namespace
