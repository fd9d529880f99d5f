// The acknowledgement thread against the OnGuard simulator, in process: operators acknowledge the gateway's
// entries through the host's HTTP API (zarn_api_call, as the runner's listener would), the thread sends
// AcknowledgeAlarm and pushes the confirmation, and the entry leaves the host's list of unconfirmed ones.
#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lenel_ack_worker.hpp"
#include "lenel_session.hpp"
#include "lenel_test_support.hpp"
#include "lenel_translation.hpp"
#include "lenel_transport.hpp"
#include "sim_harness.hpp"
#include "zarn/api.h"
#include "zarn/audit.h"
#include "zarn/utils.h"

using namespace std::chrono_literals;
using lenel::Json;
using lenel_test::LogCapture;

namespace {

// The device id 007/012/000 matches the controller 7 and device 12 that alarm() sets, so cam-a and
// cam-b become that alarm's witnesses; the event key 004/013 matches its type 4 and subtype 13.
constexpr char kDevices[] = R"({"007/012/000":["cam-a","cam-b"]})";
constexpr char kEvents[] = R"({"004/013":{"type":"ALERT"}})";
// A short poll period keeps each wait in eventually() brief; the last test starts the thread with
// its default period instead.
constexpr auto kPollPeriod = 200ms;

// The host's API, in process: the reply's JSON and its status.
struct ApiReply {
    // Stays 0 if zarn_api_call never sets the status.
    long code = 0;
    Json json;
};
// Method 0 is used below for reads and 1 for posting an acknowledgement; the call is expected to
// return non-zero, and a missing reply is parsed as empty text.
ApiReply api(int method, const std::string& path, const std::string& body = "") {
    char* reply = nullptr;
    ApiReply out;
    EXPECT_NE(
        zarn_api_call(method, "auditlog-reader", path.c_str(), body.c_str(), &reply, nullptr, &out.code, 0),
        0);
    lenel::HostText text(reply);
    out.json = lenel_test::parse(text ? text.get() : "");
    return out;
}

// Asks for the entries still awaiting confirmation for this gateway's guid; a reply without the
// nested entries list gives an empty vector.
std::vector<std::string> not_confirmed() {
    lenel::HostText guid(zarn_get_guid());
    ApiReply r =
        api(0, std::string("/api/auditlog-reader/acknowledge/not-confirmed/entries?plinthId=") + guid.get());
    std::vector<std::string> contexts;
    const zarn_json* entries = lenel::member(lenel::member(r.json.get(), "entries"), "entries");
    for (size_t i = 0, n = entries ? zarn_json_array_size(entries) : 0; i < n; ++i)
        contexts.emplace_back(lenel::member_text(zarn_json_array_get(entries, i), "context"));
    return contexts;
}

// The stored entry of a context (its newest state), or null.
Json stored_entry(const std::string& context) {
    // since=0 asks for every stored entry.
    ApiReply r = api(0, "/api/auditlog-reader/entries?since=0");
    const zarn_json* list = lenel::member(r.json.get(), "entries");
    // The list may come bare or wrapped in an object under a second "entries" member; both shapes
    // are accepted.
    if (lenel::is_object(list)) list = lenel::member(list, "entries");
    for (size_t i = 0, n = list ? zarn_json_array_size(list) : 0; i < n; ++i) {
        zarn_json* entry = zarn_json_array_get(list, i);
        const char* c = lenel::member_text(entry, "context");
        // The first entry with a matching context wins; the result takes its own reference because
        // the list belongs to r, which is released on return.
        if (c && context == c) return Json(zarn_json_ref(entry));
    }
    return nullptr;
}

// Contexts of the entries the gateway pushed, in order.
std::vector<std::string>& pushed_contexts() {
    // Shared by every test through the audit_push hook; SetUp clears it so that alarm() can read
    // its own entry with back().
    static std::vector<std::string> contexts;
    return contexts;
}
// Records the context before handing the entry to the real audit log, using an empty string when
// it is absent so that each push still adds one element.
int push_to_log(zarn_auditentry* entry) {
    const char* context = lenel::member_text(zarn_auditentry_json(entry), "context");
    pushed_contexts().emplace_back(context ? context : "");
    return zarn_auditlog_push(entry);
}

// Checks the predicate every 50 ms and returns false once the limit has passed with it still
// false; the predicate is always checked before the deadline.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

sim_test::HttpResult sim_get(const sim_test::SimProcess& sim, const std::string& path) {
    return sim_test::http_get(sim.url(path));
}

// The AcknowledgeAlarm calls the simulator received.
Json acknowledgements(const sim_test::SimProcess& sim) {
    return lenel_test::parse(sim_get(sim, "/sim/acknowledgements").body);
}
size_t acknowledgement_count(const sim_test::SimProcess& sim) {
    Json list = acknowledgements(sim);
    // Zero when the simulator's body does not parse as JSON.
    return list ? zarn_json_array_size(list.get()) : 0;
}
intmax_t integer_of(const zarn_json* object, const char* key) {
    // A missing member reads as -1, so it can never equal any of the expected values the tests
    // compare against.
    return lenel::member_integer(object, key).value_or(-1);
}

class AckWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        zarn_set_realm(nullptr, "test");
        // The audit log lives in the test's spool directory, so no stored entry carries over from
        // one test to the next.
        ASSERT_EQ(zarn_auditlog_open((spool_.path() + "/audit.db").c_str()), 0);
        state_ = lenel_test::make_state(kDevices, kEvents);
        // Every entry the gateway generates goes through push_to_log, which lets the tests learn
        // the context of each alarm.
        state_->audit_push = push_to_log;
        lenel::GatewaySettings& s = state_->settings;
        s.scheme = "http";
        s.host = "127.0.0.1";
        // The simulator listens on its own port on the loopback address; sim_ is constructed
        // before SetUp runs, so the port is known here.
        s.port = std::to_string(sim_.port());
        s.proto_version = "1.0";
        s.directory = "id-1";
        s.user = "opuser";
        state_->password = "plumstone482";
        state_->state_file_path = lenel::state_file_path(s.objid);
        // The state file path is set before loading, so the load and any later session token write
        // both use the same file.
        ASSERT_TRUE(lenel::load_state_file(*state_));
        state_->rest = std::make_shared<lenel::RestClient>();
        state_->ack_queue = lenel::new_ack_queue();
        std::string error;
        // The gateway logs in here, so every test starts with a valid session token.
        ASSERT_EQ(lenel::authentication(*state_, *state_->rest, error), 0) << error;
        pushed_contexts().clear();
    }
    void TearDown() override {
        // The thread is stopped before the state and the audit log it uses go away; when a test
        // has already reset state_, this is skipped.
        if (state_) lenel::stop_ack_thread(*state_);
        state_.reset();
        zarn_auditlog_close();
    }

    // An alarm as translation pushes it; its context.
    std::string alarm(int32_t serial, int64_t time) {
        // Controller 7, device 12, type 4 and subtype 13 select the kDevices and kEvents entries.
        // must_acknowledge set to 1 makes the alarm one an operator can acknowledge.
        lenel::OnGuardEvent e;
        e.controller_id = 7;
        e.device_id = 12;
        e.event_type = 4;
        e.event_subtype = 13;
        e.serial_number = serial;
        e.time = time;
        e.must_acknowledge = 1;
        e.alarm_name = "Door Forced Open";
        e.controller_name = "Panel 7";
        EXPECT_EQ(lenel::generate_event(*state_, e), 0);
        // Flushing stores the entry before a test queries the host's API; back() assumes
        // generate_event pushed exactly the one entry.
        zarn_auditlog_flush();
        return pushed_contexts().back();
    }
    void acknowledge(const std::string& context, const char* note) {
        // The note is JSON-escaped so that quotes and backslashes reach the host intact.
        std::string body = "{\"context\":\"" + context + "\"";
        if (note) body += std::string(",\"note\":\"") + lenel::json_escape(note) + "\"";
        ApiReply r = api(1, "/api/auditlog-reader/acknowledge", body + "}");
        ASSERT_EQ(r.code, 200);
    }
    bool confirmed(const std::string& context) {
        Json entry = stored_entry(context);
        // An entry counts as confirmed only once its ACK-CONFIRM classifier reads "1".
        return lenel_test::classifier_value(entry.get(), "ACK-CONFIRM") == "1";
    }

    // Members are built in this order and destroyed in reverse, so the spool and the simulator
    // outlive the gateway state.
    lenel_test::SpoolDir spool_;
    sim_test::SimProcess sim_{"onguard_sim", {}};
    std::unique_ptr<lenel_gateway_state> state_;
};

TEST_F(AckWorker, OperatorAcknowledgementsReachOnGuardAndAreConfirmed) {
    // Time 1700000000 is 2023-11-14T22:13:20 UTC, and 61 seconds later is 22:14:21; these are the
    // alarm_time values expected below.
    const std::string with_note = alarm(501, 1700000000);
    const std::string without_note = alarm(502, 1700000061);
    // Neither alarm has been acknowledged yet, so nothing is awaiting confirmation.
    ASSERT_EQ(not_confirmed(), std::vector<std::string>{});
    ASSERT_TRUE(lenel::start_ack_thread(*state_, kPollPeriod));

    // The note holds a quote and a backslash, so the test also shows the escaping survives all the
    // way to AckNotes.
    acknowledge(with_note, "checked \"door\" \\ ok");
    ASSERT_TRUE(eventually([&] { return acknowledgement_count(sim_) == 1; })) << sim_.log();
    ASSERT_TRUE(eventually([&] { return not_confirmed().empty() && confirmed(with_note); }));
    acknowledge(without_note, nullptr);
    ASSERT_TRUE(eventually([&] { return acknowledgement_count(sim_) == 2; })) << sim_.log();
    ASSERT_TRUE(eventually([&] { return not_confirmed().empty() && confirmed(without_note); }));

    Json list = acknowledgements(sim_);
    // With a note the simulator records ack_status 2, and without one it records 1;
    // CurrentAckStatus is always sent as 0.
    const struct {
        intmax_t serial;
        const char* time;
        intmax_t status;
        const char* note;  // null: no AckNotes member
    } expected[] = {{501, "2023-11-14T22:13:20+00:00", 2, "checked \"door\" \\ ok"},
                    {502, "2023-11-14T22:14:21+00:00", 1, nullptr}};
    for (size_t i = 0; i < std::size(expected); ++i) {
        const zarn_json* record = zarn_json_array_get(list.get(), i);
        const zarn_json* in = lenel::member(lenel::member(record, "body"), "in_parameter_value_map");
        EXPECT_EQ(integer_of(record, "serial_number"), expected[i].serial);
        EXPECT_EQ(integer_of(record, "panel_id"), 7);
        EXPECT_EQ(integer_of(record, "alarm_id"), 4);
        EXPECT_STREQ(lenel::member_text(record, "alarm_time"), expected[i].time);
        EXPECT_EQ(integer_of(record, "ack_status"), expected[i].status);
        EXPECT_EQ(integer_of(in, "CurrentAckStatus"), 0);
        if (expected[i].note)
            EXPECT_STREQ(lenel::member_text(in, "AckNotes"), expected[i].note);
        else
            EXPECT_EQ(lenel::member(in, "AckNotes"), nullptr);
    }
    // The confirmation keeps the mapped cameras as witnesses.
    Json entry = stored_entry(with_note);
    // The confirmation has a first witness followed by the cameras kDevices maps to the alarm's
    // device.
    EXPECT_EQ(lenel_test::strings_of(lenel::member(entry.get(), "witness")),
              (std::vector<std::string>{"00000b01", "cam-a", "cam-b"}));
    EXPECT_EQ(lenel_test::classifier_value(entry.get(), "ACK"), "1");
}

TEST_F(AckWorker, RefusedSessionLogsInAgainAndTheNextPollSendsTheEntry) {
    const std::string context = alarm(601, 1700000100);
    // The token from SetUp's log-in; a fresh log-in must replace it.
    const std::string old_token = *lenel::session_token(*state_);
    // OnGuard forgets the session: the next call with its token gets 401.
    ASSERT_EQ(sim_test::http_post(sim_.url("/sim/sessions/expire")).status, 200);
    // The capture is opened before the thread starts, so it can see the thread's log line for the
    // refused call.
    LogCapture log;
    ASSERT_TRUE(lenel::start_ack_thread(*state_, kPollPeriod));
    acknowledge(context, nullptr);

    // The first call with the expired token is refused with 401; the record that follows is the
    // call sent with the new session on a later poll.
    ASSERT_TRUE(eventually([&] { return acknowledgement_count(sim_) == 1; })) << sim_.log();
    EXPECT_TRUE(log.logged("Can't be acknowledged. Response code: 401\n"));
    ASSERT_TRUE(eventually([&] { return not_confirmed().empty() && confirmed(context); }));
    const auto token = lenel::session_token(*state_);
    ASSERT_TRUE(token);
    EXPECT_NE(*token, old_token);
    // The new token must also be written to the state file as a SESSION_TOKEN line.
    EXPECT_NE(lenel_test::file_text(state_->state_file_path).find("SESSION_TOKEN = " + *token),
              std::string::npos)
        << lenel_test::file_text(state_->state_file_path);
    Json list = acknowledgements(sim_);
    EXPECT_EQ(integer_of(zarn_json_array_get(list.get(), 0), "serial_number"), 601);
}

TEST_F(AckWorker, ControlMessagesQueueEntriesOfAnyDevice) {
    ASSERT_TRUE(lenel::start_ack_thread(*state_, kPollPeriod));
    // An entry handed over by the host whose first witness is another device is sent all the same.
    Json entry = lenel_test::parse(
        R"({"context":"3f2a9c00-1111-4222-8333-444455556666","witness":["other-device","cam-z"],)"
        R"("v2":{"classifiers":{"ALARM-ID":{"value":"300"},"SERIAL-NUMBER":{"value":"77"},)"
        R"("PANEL-ID":{"value":"70000"},"TIMESTAMP":{"value":"0"}}}})");
    // msg.data points at a pointer to the payload, not at the payload itself.
    zarn_json* payload = entry.get();
    zarn_control_msg msg{};
    msg.type = ZARN_CONTROL_ACKNOWLEDGE;
    msg.data = &payload;
    char* error = nullptr;
    EXPECT_EQ(lenel::gateway_control(*state_, &msg, &error), 0);
    EXPECT_EQ(error, nullptr);
    ASSERT_TRUE(eventually([&] { return acknowledgement_count(sim_) == 1; })) << sim_.log();
    Json list = acknowledgements(sim_);
    const zarn_json* record = zarn_json_array_get(list.get(), 0);
    EXPECT_EQ(integer_of(record, "serial_number"), 77);
    // The classifiers carry 300 and 70000; 300 mod 256 is 44 and 70000 mod 65536 is 4464, while
    // TIMESTAMP 0 becomes the epoch.
    EXPECT_EQ(integer_of(record, "alarm_id"), 44);    // kept modulo 256
    EXPECT_EQ(integer_of(record, "panel_id"), 4464);  // kept modulo 65536
    EXPECT_STREQ(lenel::member_text(record, "alarm_time"), "1970-01-01T00:00:00+00:00");
    ASSERT_TRUE(eventually([&] { return confirmed("3f2a9c00-1111-4222-8333-444455556666"); }));
    Json confirmation = stored_entry("3f2a9c00-1111-4222-8333-444455556666");
    // The witness list keeps the entry's other cameras after the first witness, so the device in
    // the payload does not limit what is sent.
    EXPECT_EQ(lenel_test::strings_of(lenel::member(confirmation.get(), "witness")),
              (std::vector<std::string>{"00000b01", "cam-z"}));

    LogCapture log;
    // Type 3 is not an acknowledgement; the call returns -1 with an allocated error text that the
    // caller frees.
    msg.type = 3;
    EXPECT_EQ(lenel::gateway_control(*state_, &msg, &error), -1);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "Unsupported type of message");
    __zarn_free(error, ZARN_POS);
    EXPECT_TRUE(log.logged("Unsupported type of message\n"));
}

TEST_F(AckWorker, StopAndDestroyWithAnEmptyQueueReturnPromptly) {
    // The default period is used here so that the thread is waiting, not polling, when the stop
    // comes.
    ASSERT_TRUE(lenel::start_ack_thread(*state_));  // the real period: the thread waits in its drains
    // Gives the thread time to reach its wait before the stop is measured.
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    state_->request_stop();
    lenel::stop_ack_thread(*state_);
    state_.reset();
    // Stopping and destroying must both finish within one second; TearDown then finds state_ empty
    // and skips the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
