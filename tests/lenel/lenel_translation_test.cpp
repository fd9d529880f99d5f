// Event translation: the context derived from the event's content, the classifiers, witnesses and snapshots
// of the audit entry, and the events that give none.
#include <gtest/gtest.h>

#include "lenel_test_support.hpp"
#include "lenel_translation.hpp"

using namespace lenel;
using lenel_test::classifier_value;
using lenel_test::LogCapture;

namespace {

// Device map keyed by controller/device/subdevice, each zero-padded to three digits; the default
// event from event_text (7, 12, 0) lands on the first key and its two cameras.
constexpr char kDevices[] = R"({"007/012/000":["cam-a","cam-b"],"001/000/000":[]})";
// Subscribed kinds keyed by event type/subtype: 004/013 is the default event, and subtypes 14 and
// 15 select the other two types in ClassifierCases.
constexpr char kEvents[] = R"({"004/013":{"type":"ALERT"},"004/014":{"type":"INFO"},"004/015":{"type":"x"}})";

// A live event as OnGuard sends it; `extra` members are added or replaced.
std::string event_text(const std::string& extra = "") {
    std::string text = R"({"alarm_ack_blue_channel":0,"alarm_ack_green_channel":0,"alarm_ack_red_channel":0,)"
                       R"("alarm_blue_channel":0,"alarm_green_channel":0,"alarm_red_channel":255,)"
                       R"("alarm_priority":1,"controller_name":"Panel 7","controller_id":7,"device_id":12,)"
                       R"("subdevice_id":0,"event_type":4,"event_subtype":13,"serial_number":777,)"
                       R"("badge_id":1234,"access_result":1,"access_granted_entry_made":true)";
    // A member is replaced by repeating it after the defaults; the tests expect the later value to
    // be the one read.
    if (!extra.empty()) text += "," + extra;
    return text + "}";
}

// Translates one event (name and time set as the callers do); the entries pushed.
struct Translation {
    int result = 0;
    std::vector<Json> pushes;
};
Translation translate(lenel_gateway_state& state, const std::string& text, const char* name = "Alarm",
                      int64_t time = 1700000000, uint8_t must_ack = 1) {
    // Cleared first so pushes left by earlier translations or tests are not counted.
    lenel_test::captured_pushes().clear();
    Json json = lenel_test::parse(text);
    EXPECT_TRUE(json) << text;
    // Name, time and acknowledgement flag are set up front; parse_event reads the rest from the
    // JSON.
    OnGuardEvent record;
    record.alarm_name = name;
    record.time = time;
    record.must_acknowledge = must_ack;
    Translation t;
    t.result = parse_event(json.get(), state, record);
    // A moved-from vector is valid but unspecified, hence the explicit clear that leaves the
    // shared list empty.
    t.pushes = std::move(lenel_test::captured_pushes());
    lenel_test::captured_pushes().clear();
    return t;
}

std::string context_of(const Json& body) {
    const char* text = member_text(body.get(), "context");
    return text ? text : "";
}

// Across these cases the fourth group is the hash's low 14 bits with the top two bits set to 10: 0
// gives 8000, 0xFFFFFFFF gives bfff, and 648748009 (0x26AB1BE9, low bits 0x1BE9) gives 9be9.
TEST(LenelContext, WorkedValues) {
    const struct {
        uint32_t hash;
        int64_t time;
        const char* prefix;
    } cases[] = {
        {0, 0, "13814000-1dd2-11b2-8000"},  // the bare UUID epoch offset
        {648748009, 1700000000, "04b5cab8-833b-11ee-9be9"},
        {0xFFFFFFFFu, 1700000000, "04c3bff6-833b-11ee-bfff"},  // the hash's sign bit plays no part
    };
    for (const auto& c : cases) EXPECT_EQ(context_prefix(c.hash, c.time), c.prefix) << c.hash;
}

TEST(LenelContext, HashStringAndDerivation) {
    OnGuardEvent e;
    e.alarm_red_channel = 255;
    e.alarm_priority = 1;
    e.controller_id = 7;
    e.device_id = 12;
    e.event_type = 4;
    e.event_subtype = 13;
    e.badge_id = 1234;
    e.time = 1700000000;
    // Fields run ack red/green/blue, alarm red/green/blue, priority, then controller, device and
    // subdevice padded to three digits, event type and subtype padded likewise, and the time last;
    // unset fields print 0.
    EXPECT_EQ(hash_string(e), "0/0/0/255/0/0/1/007/012/000/004/013/0/1234/0/1700000000");
    EXPECT_EQ(context_hash(hash_string(e)), 648748009u);
    // Only the node group, here 0123456789ab, is taken from the host's context; the first 23
    // characters are the prefix of hash 648748009 at 1700000000.
    EXPECT_EQ(derive_context("11111111-2222-3333-4444-0123456789ab", e),
              "04b5cab8-833b-11ee-9be9-0123456789ab");  // the host's node group stays
    // Channels print red, green, blue.
    e.alarm_ack_red_channel = 1;
    e.alarm_ack_green_channel = 2;
    e.alarm_ack_blue_channel = 3;
    e.alarm_green_channel = -2;
    // Negative channel values print with their sign: -2 stays -2.
    EXPECT_EQ(hash_string(e).substr(0, 15), "1/2/3/255/-2/0/");
}

TEST(LenelTranslation, SubscribedEventEntry) {
    LogCapture log;
    auto state = lenel_test::make_state(kDevices, kEvents);
    // This event has the same content and time as the record in HashStringAndDerivation, so its
    // context begins with the same prefix.
    auto t = translate(*state, event_text(R"("event_source_name":"Door 12")"), "Access Granted");
    ASSERT_EQ(t.result, 0);
    ASSERT_EQ(t.pushes.size(), 1u);
    const zarn_json* body = t.pushes[0].get();
    // Only 23 characters are compared because the node group comes from the host, not from the
    // event.
    EXPECT_EQ(context_of(t.pushes[0]).substr(0, 23), "04b5cab8-833b-11ee-9be9");
    EXPECT_STREQ(member_text(body, "objid"), "00000b01");
    EXPECT_EQ(zarn_json_integer_get(member(body, "category")), 6);
    const struct {
        const char* name;
        const char* value;
    } expected[] = {
        {"BADGE-ID", "1234"},        {"ACCESS", "1"},
        {"DEVICE-NAME", "Door 12"},  {"EVENT-TYPE", "1"},
        {"EVENT-SOURCE", "gateway"}, {"EXTERNAL", "1"},
        {"SERIAL-NUMBER", "777"},    {"ALARM-ID", "4"},
        {"PANEL-ID", "7"},           {"TIMESTAMP", "1700000000"},
        {"ACK-REQUIRE", "1"},
    };
    // EVENT-TYPE 1 comes from the ALERT kind of 004/013, ACCESS 1 from the word Granted in the
    // name, ALARM-ID 4 from event_type, and PANEL-ID 7 from controller_id.
    for (const auto& c : expected) EXPECT_EQ(classifier_value(body, c.name), c.value) << c.name;
    bool present = true;
    classifier_value(body, "CARDHOLDER-FIRST-NAME", &present);
    // Cardholder classifiers are absent when the event names no cardholder, and ACK is absent when
    // it has no ack_status.
    EXPECT_FALSE(present);
    classifier_value(body, "ACK", &present);
    EXPECT_FALSE(present);
    const zarn_json* message = member(member(member(member(body, "v2"), "classifiers"), "message"), "attrs");
    // The message text joins the alarm name, then "by" and the badge, then "for" and the event
    // source name.
    EXPECT_STREQ(member_text(message, "text"), "Access Granted by 1234 for Door 12");
    // The gateway's objid leads the witnesses, followed by the cameras mapped to 007/012/000;
    // snapshots hold the cameras only.
    EXPECT_EQ(lenel_test::strings_of(member(body, "witness")),
              (std::vector<std::string>{"00000b01", "cam-a", "cam-b"}));
    EXPECT_EQ(lenel_test::strings_of(member(body, "snapshots")),
              (std::vector<std::string>{"cam-a", "cam-b"}));
}

TEST(LenelTranslation, SameContentSameContext) {
    auto state = lenel_test::make_state(kDevices, kEvents);
    LogCapture log;
    auto a = translate(*state, event_text());
    auto b = translate(*state, event_text());
    auto other_badge = translate(*state, event_text(R"("badge_id":1235)"));
    auto other_time = translate(*state, event_text(), "Alarm", 1700000001);
    ASSERT_EQ(a.pushes.size(), 1u);
    ASSERT_EQ(b.pushes.size(), 1u);
    // Identical content in one state gives the full context, node group included, again.
    EXPECT_EQ(context_of(a.pushes[0]), context_of(b.pushes[0]));
    // Changing the badge, or the time by one second, changes the derived prefix.
    EXPECT_NE(context_of(a.pushes[0]).substr(0, 23), context_of(other_badge.pushes[0]).substr(0, 23));
    EXPECT_NE(context_of(a.pushes[0]).substr(0, 23), context_of(other_time.pushes[0]).substr(0, 23));
}

// Two alarms that differ only in their serial (same reader, type and second) are two entries: the first
// serial keeps the content's context, another serial gets its own, derived from that serial. The same events
// give the same contexts again in any state that sees them in the same order (a catch-up, a restart, another
// runner), and an event seen again keeps its context.
TEST(LenelTranslation, SerialsOfEqualContentGetTheirOwnContexts) {
    LogCapture log;
    auto serial = [](int n) { return "\"serial_number\":" + std::to_string(n); };
    auto contexts_of = [&](lenel_gateway_state& state, std::initializer_list<int> serials) {
        std::vector<std::string> out;
        for (int n : serials) {
            auto t = translate(state, event_text(serial(n)));
            EXPECT_EQ(t.pushes.size(), 1u) << n;
            out.push_back(t.pushes.empty() ? "" : context_of(t.pushes[0]).substr(0, 23));
        }
        return out;
    };
    auto live = lenel_test::make_state(kDevices, kEvents);
    // Serials 777 and 778 are repeated to check that an already-seen serial gets its earlier
    // context back instead of a new one.
    const auto seen = contexts_of(*live, {777, 778, 779, 777, 778});
    EXPECT_EQ(seen[0], "04b5cab8-833b-11ee-9be9") << "the first serial keeps the content's context";
    EXPECT_NE(seen[1], seen[0]);
    EXPECT_NE(seen[2], seen[0]);
    EXPECT_NE(seen[2], seen[1]);
    EXPECT_EQ(seen[3], seen[0]) << "seen again";
    EXPECT_EQ(seen[4], seen[1]) << "seen again";
    // Derived from the serial alone: the same in a fresh state (a restart or another runner).
    auto restarted = lenel_test::make_state(kDevices, kEvents);
    // A fresh state that sees the same three serials in the same order must give the same
    // prefixes, so the result depends only on the order of arrival.
    EXPECT_EQ(contexts_of(*restarted, {777, 778, 779}),
              std::vector<std::string>(seen.begin(), seen.begin() + 3));
    const std::string content = "0/0/0/255/0/0/1/007/012/000/004/013/0/1234/0/1700000000";
    // A later serial's prefix is context_prefix of the hash of serial_hash_string over the content
    // text, at the same time.
    EXPECT_EQ(seen[1], context_prefix(context_hash(serial_hash_string(content, 778)), 1700000000));

    // Each entry carries its own serial, so each alarm can be acknowledged in OnGuard.
    auto again = lenel_test::make_state(kDevices, kEvents);
    for (int n : {900, 901}) {
        auto t = translate(*again, event_text(serial(n)));
        ASSERT_EQ(t.pushes.size(), 1u);
        // Each push keeps its own SERIAL-NUMBER even when the contexts are split by serial.
        EXPECT_EQ(classifier_value(t.pushes[0].get(), "SERIAL-NUMBER"), std::to_string(n));
    }
}

// The derived text never gives the content's 31 hash bits, and the memory of owners stays bounded.
TEST(LenelTranslation, SerialContextsStayDistinctAndBounded) {
    const std::string content = "0/0/0/255/0/0/1/007/012/000/004/013/0/1234/0/1700000000";
    for (int32_t n = 0; n < 20000; ++n) {
        // Only the low 31 bits are compared because the sign bit does not reach the prefix (see
        // WorkedValues); none of 20000 serials collides with the content's hash there.
        ASSERT_NE(context_hash(serial_hash_string(content, n)) & 0x7FFFFFFFu,
                  context_hash(content) & 0x7FFFFFFFu)
            << n;
    }
    ContextOwners owners;
    // Serial 1 takes each of kCapacity + 10 hashes at one second; the earliest 10 are dropped,
    // leaving exactly kCapacity entries.
    for (uint32_t i = 0; i < ContextOwners::kCapacity + 10; ++i) EXPECT_TRUE(owners.holds(i, 1700000000, 1));
    EXPECT_EQ(owners.size(), ContextOwners::kCapacity);
    // Hash kCapacity + 9 is still held by serial 1, so serial 2 is refused.
    EXPECT_FALSE(owners.holds(ContextOwners::kCapacity + 9, 1700000000, 2));
    EXPECT_TRUE(owners.holds(5, 1700000001, 2)) << "another second is another context";
    // Owners are keyed by hash and second together; hash 0 was among the first entries dropped
    // once the capacity filled.
    EXPECT_TRUE(owners.holds(0, 1700000000, 2)) << "the oldest was forgotten";
}

TEST(LenelTranslation, ClassifierCases) {
    auto state = lenel_test::make_state(kDevices, kEvents);
    const struct {
        std::string extra;
        const char* name;
        std::string message;
        // Pairs with an empty value assert, through the present flag, that the classifier is
        // missing.
        std::vector<std::pair<std::string, std::string>> values;  // "" value: absent
    } cases[] = {
        {R"("cardholder_first_name":"Ann","cardholder_last_name":"Lee")",
         "Access Denied",
         "Access Denied by Ann Lee",
         {{"CARDHOLDER-FIRST-NAME", "Ann"}, {"CARDHOLDER-LAST-NAME", "Lee"}, {"ACCESS", "0"}}},
        {R"("cardholder_first_name":"Ann")", "Alarm", "Alarm by 1234", {{"CARDHOLDER-FIRST-NAME", ""}}},
        {R"("badge_id":0)", "Alarm", "Alarm", {{"BADGE-ID", ""}}},
        {R"("ack_status":5)",
         "Alarm",
         "Alarm by 1234",
         {{"ACK", "1"}, {"ACK-CONFIRM", "1"}, {"ACK-REQUIRE", ""}}},
        {R"("event_subtype":14)", "Alarm", "Alarm by 1234", {{"EVENT-TYPE", "2"}}},
        {R"("event_subtype":15)", "Alarm", "Alarm by 1234", {{"EVENT-TYPE", "0"}}},
        {R"("asset_id":"12abc")", "Alarm", "Alarm by 1234", {{"ALARM-ID", "4"}}},
        // Both words: ACCESS is added twice, the last one stays.
        {"", "Granted then Denied", "Granted then Denied by 1234", {{"ACCESS", "0"}}},
    };
    LogCapture log;
    // A first name alone leaves both cardholder classifiers out and the message falls back to the
    // badge. Badge 0 drops BADGE-ID and the "by" part. ack_status 5 sets ACK and ACK-CONFIRM and
    // removes ACK-REQUIRE. asset_id leaves ALARM-ID unchanged.
    for (const auto& c : cases) {
        auto t = translate(*state, event_text(c.extra), c.name);
        ASSERT_EQ(t.pushes.size(), 1u) << c.extra;
        const zarn_json* body = t.pushes[0].get();
        for (const auto& [name, value] : c.values) {
            bool present = false;
            EXPECT_EQ(classifier_value(body, name.c_str(), &present), value) << c.extra << " " << name;
            // present must be false exactly when an empty value is expected, so a classifier that
            // exists but is empty also fails.
            EXPECT_EQ(present, !value.empty()) << c.extra << " " << name;
        }
        const zarn_json* attrs =
            member(member(member(member(body, "v2"), "classifiers"), "message"), "attrs");
        EXPECT_STREQ(member_text(attrs, "text"), c.message.c_str()) << c.extra;
    }
}

TEST(LenelTranslation, TextsAreEscaped) {
    auto state = lenel_test::make_state(kDevices, kEvents);
    LogCapture log;
    // The last name holds text that would close the value and open an x classifier if it were
    // pasted into the body unescaped.
    auto t = translate(
        *state,
        event_text(R"("cardholder_first_name":"A\"nn\\","cardholder_last_name":"L\"},\"x\":{\"value\":\"1",)"
                   R"("event_source_name":"Door \"1\"\n")"),
        "Alarm \"quoted\"");
    ASSERT_EQ(t.pushes.size(), 1u);
    const zarn_json* body = t.pushes[0].get();
    EXPECT_EQ(classifier_value(body, "CARDHOLDER-FIRST-NAME"), "A\"nn\\");
    EXPECT_EQ(classifier_value(body, "CARDHOLDER-LAST-NAME"), "L\"},\"x\":{\"value\":\"1");
    EXPECT_EQ(classifier_value(body, "DEVICE-NAME"), "Door \"1\"\n");
    bool injected = true;
    classifier_value(body, "x", &injected);
    // No classifier named x exists, so each text stayed inside its own value.
    EXPECT_FALSE(injected);
    const zarn_json* attrs = member(member(member(member(body, "v2"), "classifiers"), "message"), "attrs");
    EXPECT_STREQ(member_text(attrs, "text"),
                 "Alarm \"quoted\" by A\"nn\\ L\"},\"x\":{\"value\":\"1 for Door \"1\"\n");
}

TEST(LenelTranslation, EventsWithoutEntry) {
    LogCapture log;
    auto state = lenel_test::make_state(kDevices, kEvents);
    // Device mapped, event kind not subscribed: nothing.
    auto t = translate(*state, event_text(R"("event_subtype":99)"));
    EXPECT_EQ(t.result, 0);
    EXPECT_TRUE(t.pushes.empty());
    // Event subscribed, device not mapped: an entry with the gateway as its only witness.
    t = translate(*state, event_text(R"("controller_id":9)"));
    ASSERT_EQ(t.pushes.size(), 1u);
    EXPECT_EQ(lenel_test::strings_of(member(t.pushes[0].get(), "witness")),
              std::vector<std::string>{"00000b01"});
    // No subscribed events at all: nothing.
    auto unsubscribed = lenel_test::make_state(kDevices, "{}");
    t = translate(*unsubscribed, event_text());
    EXPECT_EQ(t.result, 0);
    EXPECT_TRUE(t.pushes.empty());
}

TEST(LenelTranslation, MissingMembers) {
    const struct {
        const char* member;
        const char* message;
    } cases[] = {
        {"alarm_ack_blue_channel", "Failed to parse alarm_ack_blue_channel of event\n"},
        {"alarm_ack_green_channel", "Failed to parse alarm_ack_green_channel of event\n"},
        {"alarm_ack_red_channel", "Failed to parse alarm_ack_red_channel of event\n"},
        {"alarm_blue_channel", "Failed to parse alarm_blue_channel of event\n"},
        {"alarm_green_channel", "Failed to parse alarm_green_channel of event\n"},
        {"alarm_red_channel", "Failed to parse alarm_red_channel of event\n"},
        {"alarm_priority", "Failed to parse alarm_priority of event\n"},
        {"controller_name", "Failed to parse controller_name of event\n"},
        {"controller_id", "Failed to parse controller id of event\n"},
        {"device_id", "Failed to parse device id of event\n"},
        {"subdevice_id", "Failed to parse subdevice id of event\n"},
        {"event_type", "Failed to parse event type id of event\n"},
        {"event_subtype", "Failed to parse event subtype of event\n"},
        {"serial_number", "Failed to parse serial_number of event\n"},
    };
    auto state = lenel_test::make_state(kDevices, kEvents);
    // Each required member is deleted from the parsed default and the object is dumped back to
    // text. The translation must return -1, push nothing and log that member's own message; the id
    // members use spaced wording in their messages.
    for (const auto& c : cases) {
        Json json = lenel_test::parse(event_text());
        zarn_json_object_del(json.get(), c.member);
        LogCapture log;
        auto t = translate(*state, dump(json.get()));
        EXPECT_EQ(t.result, -1) << c.member;
        EXPECT_TRUE(t.pushes.empty()) << c.member;
        EXPECT_TRUE(log.logged(c.message)) << c.member;
    }
    // A controller name that is not a text is refused like a missing one.
    LogCapture log;
    // 12 is a number, so the controller name is rejected even though the member exists.
    auto t = translate(*state, event_text(R"("controller_name":12)"));
    EXPECT_EQ(t.result, -1);
    EXPECT_TRUE(log.logged("Failed to parse controller_name of event\n"));
}

}  // namespace
