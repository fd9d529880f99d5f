// Acknowledgement: the host's list of acknowledged entries, an item's fields, the AcknowledgeAlarm bodies,
// the confirming entry, and one drained batch.
#include <gtest/gtest.h>

#include "lenel_ack.hpp"
#include "lenel_ack_worker.hpp"
#include "lenel_test_support.hpp"

using namespace lenel;
using lenel_test::LogCapture;

namespace {

std::string entry_text(const std::string& objid = "00000b01", const std::string& classifiers_extra = "",
                       const std::string& witness_rest = R"(,"cam-a","cam-b")") {
    std::string classifiers = R"("ALARM-ID":{"value":"4"},"SERIAL-NUMBER":{"value":"777"},)"
                              R"("PANEL-ID":{"value":"7"},"TIMESTAMP":{"value":"1714824000"})";
    if (!classifiers_extra.empty()) classifiers += "," + classifiers_extra;
    return R"({"context":"04b5cab8-833b-11ee-9be9-0123456789ab","witness":[")" + objid + "\"" + witness_rest +
           R"(],"v2":{"classifiers":{)" + classifiers + "}}}";
}

std::string reply_of(const std::vector<std::string>& entries) {
    std::string text = R"({"entries":{"entries":[)";
    for (size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
    return text + "]}}";
}

// An item over the entry text, read.
struct Item {
    Ao2Ref<lenel_ack_event> item;
    int parsed = -1;
};
Item read_item(const std::string& text) {
    Json entry = lenel_test::parse(text);
    EXPECT_TRUE(entry) << text;
    Item i;
    i.item = new_ack_item(entry.get());
    i.parsed = parse_ack_event(*i.item.get());
    return i;
}

TEST(LenelAck, PollPath) {
    EXPECT_EQ(poll_path("6f1c2d3e-0000-4000-8000-00000000beef"),
              "/api/auditlog-reader/acknowledge/not-confirmed/"
              "entries?plinthId=6f1c2d3e-0000-4000-8000-00000000beef");
}

TEST(LenelAck, PollReplies) {
    const struct {
        std::string reply;
        size_t taken;
        const char* line;  // an ERROR line, or null
    } cases[] = {
        {"not json", 0, "Cannot process response from HTTP API. It's not correct json.\n"},
        {"[]", 0, "Cannot process response from HTTP API. It's not correct json.\n"},
        {R"({"other":1})", 0, "Failed to parse 'entries'\n"},
        {R"({"entries":[]})", 0, "Failed to parse 'entries'\n"},
        {R"({"entries":{"entries":[]}})", 0, nullptr},
        {R"({"entries":{}})", 0, nullptr},
        {reply_of({entry_text(), entry_text("0000beef"), entry_text()}), 2, nullptr},
        // An entry without witnesses ends the reply; those before it are kept.
        {reply_of({entry_text(), R"({"context":"c"})", entry_text()}), 1,
         "Failed to parse 'witness' field (not an array)\n"},
        {reply_of({entry_text(),
                   entry_text("x", "", "").replace(entry_text("x", "", "").find("[\"x\"]"), 5, "[]")}),
         1, "Failed to parse 'witness' field (not an array)\n"},
        {reply_of({"5", entry_text()}), 0, "Failed to parse event object\n"},
        // A first witness that is not a text is refused and the rest of the reply still read.
        {reply_of({R"({"witness":[5,"cam-a"]})", entry_text()}), 1,
         "Failed to parse first witness of event\n"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto entries = poll_reply_entries(c.reply.c_str(), "00000b01");
        EXPECT_EQ(entries.size(), c.taken) << c.reply;
        if (c.line) {
            EXPECT_TRUE(log.logged(c.line)) << c.reply;
        }
        for (const auto& e : entries)
            EXPECT_STREQ(member_text(e.get(), "context"), "04b5cab8-833b-11ee-9be9-0123456789ab");
    }
}

TEST(LenelAck, ItemFields) {
    LogCapture log;
    auto with_note =
        read_item(entry_text("00000b01", R"("note_ack":{"value":"1","attrs":{"text":"Checked \"ok\""}})"));
    ASSERT_EQ(with_note.parsed, 0);
    EXPECT_EQ(with_note.item->serial_number, 777);
    EXPECT_EQ(with_note.item->alarm_id, 4);
    EXPECT_EQ(with_note.item->panel_id, 7);
    EXPECT_EQ(with_note.item->timestamp, 1714824000);
    EXPECT_STREQ(with_note.item->context, "04b5cab8-833b-11ee-9be9-0123456789ab");
    EXPECT_STREQ(with_note.item->ack_notes, "Checked \"ok\"");

    auto without = read_item(entry_text());
    ASSERT_EQ(without.parsed, 0);
    EXPECT_EQ(without.item->ack_notes, nullptr);
    EXPECT_TRUE(log.logged("Failed to parse note_ack\n"));

    auto narrowed = read_item(
        R"({"context":"c","witness":["00000b01"],"v2":{"classifiers":{"ALARM-ID":{"value":"300"},)"
        R"("SERIAL-NUMBER":{"value":"12abc"},"PANEL-ID":{"value":"70000"},"TIMESTAMP":{"value":"0"}}}})");
    ASSERT_EQ(narrowed.parsed, 0);
    EXPECT_EQ(narrowed.item->alarm_id, 44);
    EXPECT_EQ(narrowed.item->panel_id, 4464);
    EXPECT_EQ(narrowed.item->serial_number, 12);
    EXPECT_EQ(narrowed.item->timestamp, 0);
}

TEST(LenelAck, ItemRefusals) {
    const std::string full = entry_text();
    auto without = [&](const std::string& cut) {
        std::string text = full;
        text.erase(text.find(cut), cut.size());
        return text;
    };
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = full;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const struct {
        std::string text;
        const char* line;
    } cases[] = {
        {without(R"("context":"04b5cab8-833b-11ee-9be9-0123456789ab",)"), "Failed to parse 'context'\n"},
        {replaced(R"("context":"04b5cab8-833b-11ee-9be9-0123456789ab")", R"("context":5)"),
         "Failed to parse 'context'\n"},
        {R"({"context":"c","witness":["00000b01"]})", "Failed to parse 'v2'\n"},
        {R"({"context":"c","witness":["00000b01"],"v2":{}})", "Failed to parse 'classifiers'\n"},
        {without(R"("ALARM-ID":{"value":"4"},)"), "Failed to parse alarm ID\n"},
        {replaced(R"("ALARM-ID":{"value":"4"})", R"("ALARM-ID":{"value":4})"),
         "Failed to parse value of ALARM-ID\n"},
        {without(R"("SERIAL-NUMBER":{"value":"777"},)"), "Failed to parse serial number\n"},
        {replaced(R"("SERIAL-NUMBER":{"value":"777"})", R"("SERIAL-NUMBER":{})"),
         "Failed to parse value of SERIAL_NUMBER\n"},
        {without(R"("PANEL-ID":{"value":"7"},)"), "Failed to parse panel id\n"},
        {replaced(R"("PANEL-ID":{"value":"7"})", R"("PANEL-ID":{"value":null})"),
         "Failed to parse value of PANEL-ID\n"},
        {without(R"(,"TIMESTAMP":{"value":"1714824000"})"), "Failed to parse timestamp\n"},
        {replaced(R"("TIMESTAMP":{"value":"1714824000"})", R"("TIMESTAMP":{"value":1714824000})"),
         "Failed to parse value of TIMESTAMP\n"},
        {replaced(R"("TIMESTAMP":{"value":"1714824000"})", R"("TIMESTAMP":{"value":"17x"})"),
         "Failed to parse value of TIMESTAMP\n"},
        {replaced(R"("TIMESTAMP":{"value":"1714824000"})", R"("TIMESTAMP":{"value":"-1"})"),
         "Failed to parse value of TIMESTAMP\n"},
        {replaced(R"("TIMESTAMP":{"value":"1714824000"})",
                  R"("TIMESTAMP":{"value":"99999999999999999999999"})"),
         "Failed to parse value of TIMESTAMP\n"},
        {entry_text("00000b01", R"("note_ack":{"value":"1"})"), "Failed to parse attrs of note_ack\n"},
        {entry_text("00000b01", R"("note_ack":{"attrs":{}})"), "Failed to parse text of note_ack\n"},
        {entry_text("00000b01", R"("note_ack":{"attrs":{"text":7}})"), "Failed to parse text of note_ack\n"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto item = read_item(c.text);
        EXPECT_EQ(item.parsed, -1) << c.text;
        EXPECT_TRUE(log.logged(c.line)) << c.text;
    }
}

TEST(LenelAck, RequestBodies) {
    LogCapture log;
    auto with_note = read_item(entry_text("00000b01", R"("note_ack":{"attrs":{"text":"Guard \"sent\"\\"}})"));
    ASSERT_EQ(with_note.parsed, 0);
    EXPECT_EQ(ack_request_body(*with_note.item.get()),
              "{\"type_name\":\"Lnl_IncomingEvent\", \"property_value_map\":{}, "
              "\"method_name\":\"AcknowledgeAlarm\", "
              "\"in_parameter_value_map\":{      \"CurrentAckStatus\":0,      \"SerialNumber\":777,      "
              "\"AlarmTime\": \"2024-05-04T12:00:00+00:00\",      \"PanelID\": 7,      \"AlarmID\": 4,      "
              "\"AckStatus\": 2,      \"AckNotes\": \"Guard \\\"sent\\\"\\\\\" }}");
    Json parsed = lenel_test::parse(ack_request_body(*with_note.item.get()));
    ASSERT_TRUE(parsed);
    EXPECT_STREQ(member_text(member(parsed.get(), "in_parameter_value_map"), "AckNotes"), "Guard \"sent\"\\");

    auto without = read_item(
        R"({"context":"c","witness":["00000b01"],"v2":{"classifiers":{"ALARM-ID":{"value":"300"},)"
        R"("SERIAL-NUMBER":{"value":"5"},"PANEL-ID":{"value":"70000"},"TIMESTAMP":{"value":"0"}}}})");
    ASSERT_EQ(without.parsed, 0);
    EXPECT_EQ(
        ack_request_body(*without.item.get()),
        "{\"type_name\":\"Lnl_IncomingEvent\", \"property_value_map\":{}, "
        "\"method_name\":\"AcknowledgeAlarm\", "
        "\"in_parameter_value_map\":{      \"CurrentAckStatus\":0,      \"SerialNumber\":5,      "
        "\"AlarmTime\": \"1970-01-01T00:00:00+00:00\",      \"PanelID\": 4464,      \"AlarmID\": 44,      "
        "\"AckStatus\": 1 }}");
    EXPECT_TRUE(lenel_test::parse(ack_request_body(*without.item.get())));
}

TEST(LenelAck, Confirmation) {
    LogCapture log;
    const struct {
        std::string text;
        int result;
        std::vector<std::string> witnesses;
    } cases[] = {
        {entry_text(), 0, {"00000b01", "cam-a", "cam-b"}},
        {entry_text("00000b01", "", ""), 0, {"00000b01"}},
        {entry_text("0000beef", "", R"(,"cam-a")"),
         0,
         {"00000b01", "cam-a"}},  // the source is always the gateway
    };
    for (const auto& c : cases) {
        auto item = read_item(c.text);
        ASSERT_EQ(item.parsed, 0);
        lenel_test::captured_pushes().clear();
        EXPECT_EQ(push_ack_confirmation("00000b01", *item.item.get(), lenel_test::capture_push), c.result);
        ASSERT_EQ(lenel_test::captured_pushes().size(), 1u);
        const zarn_json* body = lenel_test::captured_pushes()[0].get();
        EXPECT_STREQ(member_text(body, "context"), "04b5cab8-833b-11ee-9be9-0123456789ab");
        EXPECT_EQ(lenel_test::classifier_value(body, "ACK"), "1");
        EXPECT_EQ(lenel_test::classifier_value(body, "ACK-CONFIRM"), "1");
        EXPECT_EQ(lenel_test::strings_of(member(body, "witness")), c.witnesses);
    }
    // An entry handed over by a control message without witnesses is not confirmed.
    auto no_witness =
        read_item(R"({"context":"c","v2":{"classifiers":{"ALARM-ID":{"value":"1"},)"
                  R"("SERIAL-NUMBER":{"value":"5"},"PANEL-ID":{"value":"1"},"TIMESTAMP":{"value":"0"}}}})");
    ASSERT_EQ(no_witness.parsed, 0);
    lenel_test::captured_pushes().clear();
    EXPECT_EQ(push_ack_confirmation("00000b01", *no_witness.item.get(), lenel_test::capture_push), -1);
    EXPECT_TRUE(lenel_test::captured_pushes().empty());
    EXPECT_TRUE(log.logged("Failed to parse 'witness' field (not an array)\n"));
}

TEST(LenelAck, BatchReleasesEveryItem) {
    LogCapture log;
    Json good = lenel_test::parse(entry_text());
    Json bad = lenel_test::parse(R"({"witness":["00000b01"]})");
    std::vector<Ao2Ref<lenel_ack_event>> kept;  // our own references, to watch the batch's go
    void* items[6];
    const zarn_json* sources[] = {good.get(), bad.get(), good.get(), nullptr, good.get(), good.get()};
    for (size_t i = 0; i < 6; ++i) {
        if (!sources[i]) {
            items[i] = nullptr;
            kept.emplace_back();
            continue;
        }
        auto item = new_ack_item(const_cast<zarn_json*>(sources[i]));
        __ao2_ref(item.get(), +1, "", ZARN_POS);  // the batch's reference
        items[i] = item.get();
        kept.push_back(std::move(item));
    }
    std::vector<int32_t> sent;
    int calls = 0;
    process_ack_batch(items, 6, [&](lenel_ack_event& item) {
        sent.push_back(item.serial_number);
        return ++calls == 2 ? -1 : 0;
    });
    EXPECT_EQ(sent, (std::vector<int32_t>{777, 777}));
    EXPECT_TRUE(log.logged("Failed to parse acknowledge event\n"));
    EXPECT_TRUE(log.logged("Can't be created acknowledge for event: 777\n"));
    for (size_t i = 0; i < 6; ++i)
        if (kept[i]) {
            EXPECT_EQ(ao2_ref_count(kept[i].get()), 1) << i;  // the batch released its reference
        }
}

TEST(LenelAck, ControlMessagesAndTheQueue) {
    LogCapture log;
    auto state = lenel_test::make_state("{}", "{}");
    state->ack_queue = new_ack_queue();
    ASSERT_TRUE(state->ack_queue);
    char* error = nullptr;

    int32_t verbose = 0x40000000;
    zarn_control_msg verbose_msg{ZARN_CONTROL_VERBOSE, &verbose};
    EXPECT_EQ(gateway_control(*state, &verbose_msg, &error), 0);
    EXPECT_TRUE(state->verbose_on());
    verbose = 0;
    EXPECT_EQ(gateway_control(*state, &verbose_msg, &error), 0);
    EXPECT_FALSE(state->verbose_on());

    Json entry = lenel_test::parse(entry_text("0000beef"));  // another device's entry is still sent
    zarn_json* payload = entry.get();
    zarn_control_msg ack_msg{ZARN_CONTROL_ACKNOWLEDGE, &payload};
    EXPECT_EQ(gateway_control(*state, &ack_msg, &error), 0);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(zarn_queue_count(state->ack_queue.get()), 1u);

    zarn_control_msg other{3, nullptr};
    EXPECT_EQ(gateway_control(*state, &other, &error), -1);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "Unsupported type of message");
    __zarn_free(error, ZARN_POS);
    EXPECT_TRUE(log.logged("Unsupported type of message\n"));

    // A queue that refuses the item: logged, and the control result is 0 all the same.
    state->ack_queue.reset(zarn_queue_create(0, 1, 0, kAckQueueWaitMs));
    EXPECT_EQ(gateway_control(*state, &ack_msg, &error), 0);
    EXPECT_EQ(gateway_control(*state, &ack_msg, &error), 0);
    EXPECT_TRUE(log.contains("Could not pass event to queue for acknowledge: "));
    EXPECT_EQ(zarn_queue_count(state->ack_queue.get()), 1u);

    // A drain hands the items over in order and returns after its bounded wait when the queue is empty.
    void* items[kAckBatch];
    size_t count = kAckBatch;
    int wait = 1;
    ASSERT_EQ(zarn_queue_dequeue_all(state->ack_queue.get(), items, &count, &wait), 0);
    ASSERT_EQ(count, 1u);
    std::vector<int32_t> sent;
    process_ack_batch(items, count, [&](lenel_ack_event& item) {
        sent.push_back(item.serial_number);
        return 0;
    });
    EXPECT_EQ(sent, std::vector<int32_t>{777});
    count = kAckBatch;
    EXPECT_EQ(zarn_queue_dequeue_all(state->ack_queue.get(), items, &count, &wait), -1);
    EXPECT_EQ(count, 0u);
}

}  // namespace

namespace {

// The poll period a device may ask for (tests do, to stop waiting real seconds); anything else keeps 5 s.
TEST(LenelAckPollPeriod, FromTheDeviceAttribute) {
    using std::chrono::milliseconds;
    const struct {
        const char* attribute;
        milliseconds period;
        bool warned;
    } cases[] = {
        {nullptr, milliseconds(5000), false},  {"200", milliseconds(200), false},
        {"1", milliseconds(1), false},         {"3600000", milliseconds(3600000), false},
        {"0", milliseconds(5000), true},       {"-5", milliseconds(5000), true},
        {"3600001", milliseconds(5000), true}, {"200ms", milliseconds(5000), true},
        {"", milliseconds(5000), true},        {" 200", milliseconds(5000), true},
    };
    for (const auto& c : cases) {
        lenel_test::LogCapture log;
        EXPECT_EQ(lenel::ack_poll_period(c.attribute), c.period) << (c.attribute ? c.attribute : "(absent)");
        EXPECT_EQ(log.contains("Ignoring LENEL_ACK_POLL_MS"), c.warned) << (c.attribute ? c.attribute : "");
    }
}

}  // namespace
