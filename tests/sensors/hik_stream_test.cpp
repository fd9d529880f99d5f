// The alert stream's content: cutting documents out of arbitrary chunks (binary parts, split documents,
// broken framing) and process_event with its subscription filter, repeat rule, entry body and classifiers,
// driven with explicit times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hik_stream.hpp"
#include "hik_test_support.hpp"
#include "zarn/logger.h"
#include "zarn/utils.h"

namespace {

using namespace hik_test;
using hik::AlertStream;
using hik::CutStep;
using hik::Sighting;

// A fixed base time; every test time is given as seconds after it, so results never depend on the
// clock.
constexpr time_t kT0 = 1'700'000'000;

// Splits the offset into whole seconds and microseconds, rounding the fraction to the nearest
// microsecond: 1.25 gives kT0 + 1 and 250000, and 0.999 gives kT0 and 999000.
timeval at(double seconds_after_t0) {
    const auto whole = static_cast<time_t>(seconds_after_t0);
    return {kT0 + whole,
            static_cast<suseconds_t>((seconds_after_t0 - static_cast<double>(whole)) * 1e6 + 0.5)};
}

// The same instant in milliseconds, the form the entry's "created" and "inited_at" texts are
// compared against: 0.25 gives kT0 * 1000 + 250.
long long ms_at(double seconds_after_t0) {
    timeval tv = at(seconds_after_t0);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Sets the realm the entries are expected to carry and empties the shared static list of captured
// pushes before and after each test, so no test sees another's entries.
class SensorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zarn_set_realm(nullptr, "site-realm");
        captured_pushes().clear();
    }
    void TearDown() override {
        // Clears the realm again so later suites start without one.
        zarn_set_realm(nullptr, nullptr);
        captured_pushes().clear();
    }

    // The default objid matches the OBJID that the witness checks expect first in the list.
    std::unique_ptr<hikvision_sensor_state> make_sensor(const Attrs& attrs, const char* objid = "1a2b") {
        auto state = hik::hikvision_sensor_init(attrs.get(), objid);
        EXPECT_TRUE(state);
        return state;
    }

    // Parses and processes one document at `when`.
    Sighting sight(hikvision_sensor_state& state, const std::string& doc, double when) {
        // The size goes in as an int, so a document is parsed from its bytes and not up to a
        // terminating zero.
        hik::XmlDoc xml(zarn_xml_read_memory(doc.data(), static_cast<int>(doc.size())));
        EXPECT_TRUE(xml) << doc;
        // Entries go to capture_push, so every push lands in captured_pushes().
        return hik::process_event(state, xml.get(), at(when), capture_push);
    }
};

// ---- cutting ----

TEST(CutterTest, StepsOverBufferContents) {
    // 24 + 1 + 25 = 50 bytes: opening tag, content, closing tag.
    const std::string doc = "<EventNotificationAlert>x</EventNotificationAlert>";
    // begin and end are the byte range a step covers; they are checked only for document and
    // discard steps.
    struct Case {
        const char* name;
        std::string bytes;
        CutStep::Kind kind;
        size_t begin, end;
    };
    // Junk of 111 bytes is discarded up to 89, keeping its last 22 bytes in case they start an
    // opening tag. "hdr\r\n\r\n" is 7 bytes, so the document spans 7 to 57. A stray closing tag is
    // dropped on its own (25 bytes), or together with what precedes it (27). Five binary bytes
    // with zeros in them do not hide the document that follows.
    const std::vector<Case> cases = {
        {"empty", "", CutStep::wait, 0, 0},
        {"short junk waits", "--boundary", CutStep::wait, 0, 0},
        {"junk keeps a possible tag start", std::string(100, 'a') + "<EventNotif", CutStep::discard, 0, 89},
        {"whole document after headers", "hdr\r\n\r\n" + doc + "\r\n", CutStep::document, 7, 7 + doc.size()},
        {"document not yet closed", "hdr" + doc.substr(0, 30), CutStep::wait, 0, 0},
        {"stray closing tag first", "</EventNotificationAlert>junk" + doc, CutStep::discard, 0, 25},
        {"stray closing tag alone", "ab</EventNotificationAlert>", CutStep::discard, 0, 27},
        {"zero bytes before the document", std::string("\xFF\xD8\0\0\0", 5) + doc, CutStep::document, 5,
         5 + doc.size()},
    };
    for (const auto& c : cases) {
        CutStep step = hik::next_cut(c.bytes);
        EXPECT_EQ(step.kind, c.kind) << c.name;
        // A wait step carries no range, so only document and discard steps are compared.
        if (c.kind == CutStep::document || c.kind == CutStep::discard) {
            EXPECT_EQ(step.begin, c.begin) << c.name;
            EXPECT_EQ(step.end, c.end) << c.name;
        }
    }
}

TEST(CutterTest, OversizedDocumentIsReported) {
    // The opening tag followed by kMaxDocumentBytes filler bytes and no closing tag exceeds the
    // limit.
    std::string bytes = "<EventNotificationAlert>" + std::string(hik::kMaxDocumentBytes, 'x');
    EXPECT_EQ(hik::next_cut(bytes).kind, CutStep::oversized);
    // The oversized step ends kOpeningTag.size() - 1 bytes short of the buffer's end, so a tag
    // split across chunks is still found.
    EXPECT_EQ(hik::next_cut(bytes).end, bytes.size() - (hik::kOpeningTag.size() - 1))
        << "the last bytes may begin the next opening tag";
    const std::string next = "ab<EventNotificationAlert>";
    // With an opening tag after it, the oversized step ends exactly at that tag, past the two
    // bytes "ab".
    EXPECT_EQ(hik::next_cut(bytes + next).end, bytes.size() + 2) << "the search goes on at the next document";
    // A buffer of exactly kMaxDocumentBytes without a closing tag is still waited on.
    bytes.resize(hik::kMaxDocumentBytes);
    EXPECT_EQ(hik::next_cut(bytes).kind, CutStep::wait);
}

// Each test gets a fresh sensor and stream, built from attrs_ and subscribed to VMD, linedetection
// and IO.
class AlertStreamTest : public SensorTest {
  protected:
    void SetUp() override {
        SensorTest::SetUp();
        restart();
    }

    // A new sensor and stream, nothing pushed or delivered yet.
    void restart() {
        captured_pushes().clear();
        // The stream is built on the new state, so the state must exist first.
        state_ = make_sensor(attrs_);
        stream_ = std::make_unique<AlertStream>(*state_, capture_push);
        delivered_ = 0;
    }

    // Feeds the chunks one by one, taking documents after each; returns the number taken.
    int feed(const std::vector<std::string>& chunks, double when = 0) {
        int total = 0;
        for (const auto& chunk : chunks) {
            EXPECT_TRUE(stream_->append(chunk.data(), chunk.size()));
            // count_delivery increments delivered_ once for each call the stream makes.
            const AlertStream::Taken taken = stream_->take_documents(at(when), count_delivery, &delivered_);
            EXPECT_EQ(taken.skipped, 0);
            total += taken.documents;
        }
        return total;
    }

    // The tests expect a null frame on every delivery; data is the int counter passed to
    // take_documents.
    static void count_delivery(zarn_frame* frame, void* data) {
        EXPECT_EQ(frame, nullptr);
        ++*static_cast<int*>(data);
    }

    // Reads v2.classifiers.message.attrs.text of each captured entry, an empty text where any
    // level is missing. alert_document puts its description there, so this lists the descriptions
    // in push order.
    std::vector<std::string> pushed_types() {
        std::vector<std::string> types;
        for (const auto& e : captured_pushes()) {
            json_t* text = json_object_get(
                json_object_get(
                    json_object_get(json_object_get(json_object_get(e.get(), "v2"), "classifiers"),
                                    "message"),
                    "attrs"),
                "text");
            types.emplace_back(json_string_value(text) ? json_string_value(text) : "");
        }
        return types;
    }

    Attrs attrs_{{"OBJID", "1a2b"},
                 {"DEVIP", "127.0.0.1"},
                 {"HTTP_PORT", "80"},
                 {"USEREVENTS", R"(["VMD","linedetection","IO"])"}};
    std::unique_ptr<hikvision_sensor_state> state_;
    std::unique_ptr<AlertStream> stream_;
    int delivered_ = 0;
};

TEST_F(AlertStreamTest, TwoDocumentsInOneChunkAreBothTakenInOrder) {
    const std::string chunk = alert_part(alert_document("VMD", "active", "first")) +
                              alert_part(alert_document("linedetection", "active", "second"));
    // Both documents are cut from one chunk and taken in their order in the stream.
    EXPECT_EQ(feed({chunk}), 2);
    EXPECT_EQ(delivered_, 2);
    EXPECT_EQ(pushed_types(), (std::vector<std::string>{"first", "second"}));
    // After taking, the buffer keeps at most a tail long enough to hold a partial opening tag.
    EXPECT_LE(stream_->body().size(), hik::kOpeningTag.size());
}

TEST_F(AlertStreamTest, DocumentSplitAtEveryPositionIsTakenOnce) {
    const std::string part = alert_part(alert_document("VMD", "active", "split"));
    // Offset just past the closing tag within the part, headers included.
    const size_t document_end = part.find(hik::kClosingTag) + hik::kClosingTag.size();
    for (size_t cut = 1; cut < part.size(); ++cut) {
        restart();  // a fresh occurrence for every cut
        // Once the cut reaches document_end, the first half holds the whole document. A cut at
        // document_end gives 1 document, then 0; a cut one byte earlier gives 0, then 1.
        const int complete_early = cut >= document_end ? 1 : 0;
        EXPECT_EQ(feed({part.substr(0, cut)}), complete_early) << "cut at " << cut;
        EXPECT_EQ(feed({part.substr(cut)}), 1 - complete_early) << "cut at " << cut;
        EXPECT_EQ(delivered_, 1);
        // ASSERT stops the loop at the first cut that pushes twice or not at all.
        ASSERT_EQ(captured_pushes().size(), 1u) << "cut at " << cut;
    }
}

TEST_F(AlertStreamTest, BinaryPartBetweenDocumentsHidesNothing) {
    const std::string stream = alert_part(alert_document("VMD", "active", "before")) + jpeg_part(200 * 1024) +
                               alert_part(alert_document("linedetection", "active", "after"));
    // In chunks of libcurl's usual size.
    std::vector<std::string> chunks;
    // 16384-byte chunks; the 200 KiB binary part alone spans more than twelve of them.
    for (size_t pos = 0; pos < stream.size(); pos += 16384) chunks.push_back(stream.substr(pos, 16384));
    EXPECT_EQ(feed(chunks), 2);
    // The binary part's bytes cover every value, '<' included, yet neither alert is lost.
    EXPECT_EQ(pushed_types(), (std::vector<std::string>{"before", "after"}));
}

TEST_F(AlertStreamTest, BufferStaysSmallWhileOnlyBinaryDataArrives) {
    feed({alert_part(alert_document("VMD", "active", "x"))});
    const std::string binary = jpeg_part(64 * 1024);
    for (int i = 0; i < 50; ++i) {
        feed({binary});
        // While only binary data arrives, the buffer is trimmed after every chunk to fewer bytes
        // than an opening tag holds.
        ASSERT_LT(stream_->body().size(), hik::kOpeningTag.size()) << "after chunk " << i;
    }
}

TEST_F(AlertStreamTest, ClosingTagBeforeOpeningTagIsDiscarded) {
    const std::string doc = alert_document("VMD", "active", "kept");
    // The stray closing tag is dropped first; the document after the boundary is still cut and
    // pushed.
    EXPECT_EQ(feed({"</EventNotificationAlert>\r\n--boundary\r\n" + doc}), 1);
    EXPECT_EQ(pushed_types(), (std::vector<std::string>{"kept"}));
}

// A garbled document costs that document only: it is logged once (its first kilobyte), counted, and the
// alarm right after it is stored.
TEST_F(AlertStreamTest, GarbledDocumentIsSkippedAndTheNextOneTaken) {
    const std::string next = alert_part(alert_document("VMD", "active", "later"));
    std::string zero_inside = alert_document("IO", "active", "x");
    // Overwrites the third byte of the channelName opening tag with a zero byte.
    zero_inside[zero_inside.find("<channelName>") + 2] = '\0';
    std::string long_damaged = alert_document("IO", "active", std::string(3000, 'y'));
    // An unclosed element before the closing tag makes the XML invalid. The 3000-byte description
    // makes the document longer than the quote limit.
    long_damaged.insert(long_damaged.find("</EventNotificationAlert>"), "<a>");
    struct Case {
        const char* name;
        std::string bad;
        std::string quoted;  // the start of what the log quotes
    };
    // In the "closing tag damaged" case the quote runs on into the next part's boundary: the bad
    // span ends where the next opening tag begins, and that document is still taken. A quote cut
    // at kMaxQuotedBytes ends with "...'".
    const std::vector<Case> cases = {
        {"mismatched tag", "<EventNotificationAlert><eventType>VMD</eventTy></EventNotificationAlert>",
         "<EventNotificationAlert><eventType>VMD</eventTy></EventNotificationAlert>' (skipped; 1 skipped"},
        {"zero byte inside", zero_inside, "<EventNotificationAlert version="},
        {"closing tag damaged", "<EventNotificationAlert><eventType>IO</eventType></EventNotificationAl",
         "<EventNotificationAlert><eventType>IO</eventType></EventNotificationAl\r\n--boundary"},
        {"longer than the quote", long_damaged,
         long_damaged.substr(0, AlertStream::kMaxQuotedBytes) + "...'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarting makes every case count from its first skip.
        restart();
        LogCapture log;
        const std::string bytes = c.bad + "\r\n" + next;
        ASSERT_TRUE(stream_->append(bytes.data(), bytes.size()));
        // One call both skips the bad document and takes the good one.
        const AlertStream::Taken taken = stream_->take_documents(at(0), count_delivery, &delivered_);
        EXPECT_EQ(taken.documents, 1);
        EXPECT_EQ(taken.skipped, 1);
        EXPECT_EQ(delivered_, 2) << "a skipped document is still a sign of life";
        EXPECT_EQ(pushed_types(), (std::vector<std::string>{"later"}));
        EXPECT_EQ(stream_->skipped_total(), 1u);
        ASSERT_EQ(log.count("Wrong content of response: '"), 1u);
        const std::string line = log.lines().at(0);
        EXPECT_NE(line.find("Wrong content of response: '" + c.quoted), std::string::npos) << line;
        // The allowance of 200 covers the log prefix and suffix around the quote.
        EXPECT_LT(line.size(), AlertStream::kMaxQuotedBytes + 200) << "only the first kilobyte is quoted";
        EXPECT_LE(stream_->body().size(), hik::kOpeningTag.size());
    }
}

// skipped_total accumulates over calls, and each log line shows the running count for the stream.
TEST_F(AlertStreamTest, SkipsAreCountedOnTheStream) {
    const std::string bad = "<EventNotificationAlert><eventType>VMD</eventTy></EventNotificationAlert>";
    LogCapture log;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(stream_->append(bad.data(), bad.size()));
        // A null delivery callback is accepted.
        EXPECT_EQ(stream_->take_documents(at(i), nullptr, nullptr).skipped, 1);
        EXPECT_EQ(log.count("(skipped; " + std::to_string(i) + " skipped on this stream)"), 1u) << i;
    }
    // After three skips the stream still takes a good document.
    EXPECT_EQ(feed({alert_part(alert_document("linedetection", "active", "still heard"))}, 4), 1);
    EXPECT_EQ(pushed_types(), (std::vector<std::string>{"still heard"}));
}

TEST_F(AlertStreamTest, OversizedDocumentIsSkippedUpToTheNextOpeningTag) {
    LogCapture log;
    // Same shape as the cutter's oversized case; the next document is appended behind it before
    // any take.
    const std::string endless = "<EventNotificationAlert>" + std::string(hik::kMaxDocumentBytes, 'x');
    ASSERT_TRUE(stream_->append(endless.data(), endless.size()));
    const std::string next = alert_part(alert_document("VMD", "active", "after the flood"));
    ASSERT_TRUE(stream_->append(next.data(), next.size()));
    // One take reports the oversized skip and the document after it.
    const AlertStream::Taken taken = stream_->take_documents(at(0), nullptr, nullptr);
    EXPECT_EQ(taken.skipped, 1);
    EXPECT_EQ(taken.documents, 1);
    EXPECT_EQ(pushed_types(), (std::vector<std::string>{"after the flood"}));
    // The oversized document is logged once, quoted from its start.
    EXPECT_EQ(log.count("Wrong content of response: '<EventNotificationAlert>xxx"), 1u);
}

// ---- process_event ----

TEST_F(SensorTest, DocumentsThatGiveNoEntry) {
    Attrs attrs{{"DEVIP", "h"}, {"HTTP_PORT", "1"}, {"USEREVENTS", R"(["VMD"])"}};
    auto state = make_sensor(attrs);
    // A debug level of 8 makes the DEBUG lines visible to LogCapture; it is reset to 0 below.
    option_debug = 8;
    struct Case {
        const char* name;
        std::string doc;
        const char* debug_line;  // expected DEBUG text, or null for silence
    };
    // Inactive documents are silent whether or not their type is subscribed. An unsubscribed type
    // is logged even when it is inactive. A missing eventType or eventState is logged.
    const std::vector<Case> cases = {
        {"heartbeat", alert_document("videoloss", "inactive", "videoloss alarm"), nullptr},
        {"not subscribed", alert_document("linedetection", "active"),
         "Not subscribed to 'linedetection', skipping"},
        {"subscribed but inactive", alert_document("VMD", "inactive"), nullptr},
        {"unsubscribed inactive", alert_document("fielddetection", "inactive"),
         "Not subscribed to 'fielddetection', skipping"},
        {"no eventType", alert_document("", "active"), "Alert without eventType, skipping"},
        {"no eventState", alert_document("VMD", ""), "Alert without eventState, skipping"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(sight(*state, c.doc, 0), Sighting::ignored) << c.name;
        // Each case logs exactly one line or none.
        EXPECT_EQ(log.lines().size(), c.debug_line ? 1u : 0u) << c.name;
        if (c.debug_line) {
            EXPECT_TRUE(log.contains(c.debug_line)) << c.name;
        }
    }
    option_debug = 0;
    EXPECT_TRUE(captured_pushes().empty());
    // An inactive document of a subscribed type does not start an occurrence.
    EXPECT_EQ(ao2_container_count(state->last_events.get()), 0);
}

struct RepeatCase {
    bool ack_required;
};

// Runs the repeat rule once without and once with ACKNOWLEDGE_REQUIRED.
class RepeatRuleTest : public SensorTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(RepeatRuleTest, SightingsAtZeroOneThreeFourSixSixteenSeconds) {
    Attrs attrs{{"DEVIP", "h"},
                {"HTTP_PORT", "1"},
                {"USEREVENTS", R"(["VMD"])"},
                {"ACKNOWLEDGE_REQUIRED", GetParam().ack_required ? "yes" : "no"}};
    auto state = make_sensor(attrs);
    const std::string doc = alert_document("VMD", "active", "Motion alarm");
    // Counting whole-second ticks: one tick after the previous sighting gives a repeat, two give
    // an update, and 16.25 lies 16 ticks after the occurrence began at 0.25, so it starts a new
    // one.
    const std::vector<std::pair<double, Sighting>> sightings = {
        {0.25, Sighting::new_occurrence}, {1.25, Sighting::repeat}, {3.25, Sighting::update},
        {4.25, Sighting::repeat},         {6.25, Sighting::update}, {16.25, Sighting::new_occurrence},
    };
    for (const auto& [when, expected] : sightings)
        EXPECT_EQ(sight(*state, doc, when), expected) << "sighting at " << when << " s";

    const auto& pushes = captured_pushes();
    // Repeats push nothing, so only the two new occurrences and the two updates give entries.
    ASSERT_EQ(pushes.size(), 4u);
    struct Expected {
        double created, inited;
        bool is_new;
    };
    // Updates keep inited_at at the occurrence's start (0.25) while created is the sighting time.
    // EVENT-SOURCE appears only on entries that start an occurrence.
    const Expected expected[] = {
        {0.25, 0.25, true}, {3.25, 0.25, false}, {6.25, 0.25, false}, {16.25, 16.25, true}};
    for (size_t i = 0; i < pushes.size(); ++i) {
        const json_t* e = pushes[i].get();
        EXPECT_EQ(json_text(e, "created"), std::to_string(ms_at(expected[i].created))) << "push " << i;
        EXPECT_EQ(json_text(e, "inited_at"), std::to_string(ms_at(expected[i].inited))) << "push " << i;
        const json_t* classifiers = json_object_get(json_object_get(e, "v2"), "classifiers");
        EXPECT_EQ(json_object_get(classifiers, "EVENT-SOURCE") != nullptr, expected[i].is_new)
            << "push " << i;
        // ACK appears only on a new occurrence, and only when acknowledgement is required.
        EXPECT_EQ(json_object_get(classifiers, "ACK") != nullptr,
                  expected[i].is_new && GetParam().ack_required)
            << "push " << i;
        if (expected[i].is_new) {
            EXPECT_EQ(json_text(json_object_get(classifiers, "EVENT-SOURCE"), "value"), "sensor");
        }
    }
    // Updates share their occurrence's context; the occurrence at 16.25 gets a different one.
    const std::string first = json_text(pushes[0].get(), "context");
    EXPECT_EQ(json_text(pushes[1].get(), "context"), first);
    EXPECT_EQ(json_text(pushes[2].get(), "context"), first);
    EXPECT_NE(json_text(pushes[3].get(), "context"), first);
    if (GetParam().ack_required) {
        const json_t* ack =
            json_object_get(json_object_get(json_object_get(pushes[0].get(), "v2"), "classifiers"), "ACK");
        // A required acknowledgement starts unacknowledged, with value "0" and REQUIRE "1".
        EXPECT_EQ(json_text(ack, "value"), "0");
        EXPECT_EQ(json_text(json_object_get(ack, "attrs"), "REQUIRE"), "1");
    }
}

// Names the instances so failures show which setting ran.
INSTANTIATE_TEST_SUITE_P(Ack, RepeatRuleTest, ::testing::Values(RepeatCase{false}, RepeatCase{true}),
                         [](const auto& info) { return info.param.ack_required ? "AckRequired" : "NoAck"; });

TEST_F(SensorTest, RepeatRuleCountsWholeSeconds) {
    Attrs attrs{{"DEVIP", "h"}, {"HTTP_PORT", "1"}, {"USEREVENTS", R"(["VMD"])"}};
    const std::string doc = alert_document("VMD", "active");
    struct Case {
        double first, second;
        Sighting expected;
    };
    const std::vector<Case> cases = {
        {0.999, 1.998, Sighting::repeat},           // 0.999 s apart, one second tick between
        {0.999, 2.000, Sighting::update},           // 1.001 s apart, two second ticks between
        {0.000, 1.999, Sighting::repeat},           // 1.999 s apart, one second tick between
        {0.500, 14.999, Sighting::update},          // 14 ticks since the start: the same occurrence
        {0.999, 15.000, Sighting::new_occurrence},  // 14.001 s apart, 15 ticks: a new occurrence
    };
    for (const auto& c : cases) {
        // A fresh sensor per case, so the first sighting always starts an occurrence.
        auto state = make_sensor(attrs);
        EXPECT_EQ(sight(*state, doc, c.first), Sighting::new_occurrence);
        EXPECT_EQ(sight(*state, doc, c.second), c.expected) << c.first << " then " << c.second;
    }
}

TEST_F(SensorTest, OccurrencesAreKeptPerEventType) {
    Attrs attrs{{"DEVIP", "h"}, {"HTTP_PORT", "1"}, {"USEREVENTS", R"(["VMD","IO"])"}};
    auto state = make_sensor(attrs);
    EXPECT_EQ(sight(*state, alert_document("VMD", "active"), 0), Sighting::new_occurrence);
    // A different type starts its own occurrence even while VMD's is open.
    EXPECT_EQ(sight(*state, alert_document("IO", "active"), 0.5), Sighting::new_occurrence);
    // One tick after the VMD sighting at 0 this is a repeat; the IO sighting in between does not
    // count.
    EXPECT_EQ(sight(*state, alert_document("VMD", "active"), 1), Sighting::repeat);
    ASSERT_EQ(captured_pushes().size(), 2u);
    EXPECT_NE(json_text(captured_pushes()[0].get(), "context"),
              json_text(captured_pushes()[1].get(), "context"));
    // One stored occurrence per event type.
    EXPECT_EQ(ao2_container_count(state->last_events.get()), 2);
}

TEST_F(SensorTest, EntryBodyCarriesRealmTextWitnessesAndSnapshots) {
    struct Case {
        const char* name;
        const char* associated;  // null: attribute absent
        std::vector<std::string> witnesses;
        std::vector<std::string> snapshots;
    };
    // Witnesses are the objid followed by the associated devices; snapshots are the associated
    // devices alone.
    const std::vector<Case> cases = {
        {"two associated devices", R"(["cam-a","cam-b"])", {"1a2b", "cam-a", "cam-b"}, {"cam-a", "cam-b"}},
        {"empty array", "[]", {"1a2b"}, {}},
        {"no attribute", nullptr, {"1a2b"}, {}},
    };
    for (const auto& c : cases) {
        captured_pushes().clear();
        Attrs with{{"DEVIP", "h"},
                   {"HTTP_PORT", "1"},
                   {"USEREVENTS", R"(["fielddetection"])"},
                   {"ASSOCIATED_DEVICES", c.associated ? c.associated : ""}};
        Attrs without{{"DEVIP", "h"}, {"HTTP_PORT", "1"}, {"USEREVENTS", R"(["fielddetection"])"}};
        // The null case uses `without`, so the attribute is truly absent and not an empty text.
        auto state = make_sensor(c.associated ? with : without);
        ASSERT_EQ(sight(*state, alert_document("fielddetection", "active", "Intrusion at gate"), 2),
                  Sighting::new_occurrence)
            << c.name;
        ASSERT_EQ(captured_pushes().size(), 1u);
        const json_t* e = captured_pushes()[0].get();
        EXPECT_EQ(json_integer_value(json_object_get(e, "category")), 47) << c.name;
        EXPECT_EQ(json_text(e, "realm"), "site-realm") << c.name;
        EXPECT_EQ(json_text(e, "objid"), "1a2b") << c.name;
        EXPECT_EQ(json_strings(json_object_get(e, "witness")), c.witnesses) << c.name;
        EXPECT_EQ(json_strings(json_object_get(e, "snapshots")), c.snapshots) << c.name;
        const json_t* message =
            json_object_get(json_object_get(json_object_get(e, "v2"), "classifiers"), "message");
        EXPECT_EQ(json_text(json_object_get(message, "attrs"), "text"), "Intrusion at gate") << c.name;
        EXPECT_EQ(json_text(e, "context").size(), 36u) << c.name;
    }
}

TEST_F(SensorTest, TextsNeedingEscapesStillGiveAnEntry) {
    // A realm with quotes and a backslash, set for objid "5c"; it is cleared at the end.
    zarn_set_realm("5c", "realm \"north\" \\ wing");
    Attrs attrs{{"DEVIP", "h"},
                {"HTTP_PORT", "1"},
                {"USEREVENTS", R"(["VMD"])"},
                {"ASSOCIATED_DEVICES", R"(["cam \"7\"\\a"])"}};
    auto state = make_sensor(attrs, "5c");
    // The XML entity decodes to a plain quote; the backslash and tab reach the entry text
    // unchanged.
    EXPECT_EQ(sight(*state, alert_document("VMD", "active", "Motion &quot;zone 1&quot; \\ door\ttab"), 0),
              Sighting::new_occurrence);
    ASSERT_EQ(captured_pushes().size(), 1u);
    const json_t* e = captured_pushes()[0].get();
    EXPECT_EQ(json_text(e, "realm"), "realm \"north\" \\ wing");
    const json_t* message =
        json_object_get(json_object_get(json_object_get(e, "v2"), "classifiers"), "message");
    EXPECT_EQ(json_text(json_object_get(message, "attrs"), "text"), "Motion \"zone 1\" \\ door\ttab");
    // Quotes and backslashes in associated device names survive into the witness list.
    EXPECT_EQ(json_strings(json_object_get(e, "witness")), (std::vector<std::string>{"5c", "cam \"7\"\\a"}));
    zarn_set_realm("5c", nullptr);
}

TEST_F(SensorTest, MissingDescriptionFallsBackToTheEventName) {
    Attrs attrs{{"DEVIP", "h"}, {"HTTP_PORT", "1"}, {"USEREVENTS", R"(["fielddetection"])"}};
    auto state = make_sensor(attrs);
    // A recorder's document in the PSIA namespace, without eventDescription.
    const std::string doc = zarn::test::read_file(fixture_path("isapi/alerts/nvr_2_fielddetection.xml"));
    // Without eventDescription, the text comes from the event's name, "Intrusion detection".
    ASSERT_EQ(sight(*state, doc, 0), Sighting::new_occurrence);
    const json_t* message = json_object_get(
        json_object_get(json_object_get(captured_pushes()[0].get(), "v2"), "classifiers"), "message");
    EXPECT_EQ(json_text(json_object_get(message, "attrs"), "text"), "Intrusion detection");
}

TEST_F(SensorTest, UnusableAssociatedDevicesDropTheSightingUntilFixed) {
    // A bare text, an object, and an array holding a non-text each make the attribute unusable.
    for (const char* bad : {"cam-a", R"({"a":1})", R"(["cam-a",7])"}) {
        Attrs attrs{
            {"DEVIP", "h"}, {"HTTP_PORT", "1"}, {"USEREVENTS", R"(["VMD"])"}, {"ASSOCIATED_DEVICES", bad}};
        auto state = make_sensor(attrs);
        LogCapture log;
        EXPECT_EQ(sight(*state, alert_document("VMD", "active"), 0), Sighting::failed) << bad;
        EXPECT_TRUE(
            log.contains(std::string("Failed to parse 'ASSOCIATED_DEVICES' attribute: '") + bad + "'"));
        // A failed sighting stores no occurrence, so the next sighting parses the attribute again.
        EXPECT_EQ(ao2_container_count(state->last_events.get()), 0)
            << "nothing stored, the next sighting retries";
    }
    EXPECT_TRUE(captured_pushes().empty());
}

TEST_F(SensorTest, CapturedDocumentsGiveEntriesForSubscribedActiveTypes) {
    Attrs attrs{{"DEVIP", "h"}, {"HTTP_PORT", "1"}, {"USEREVENTS", R"(["fielddetection","IO","PIR"])"}};
    auto state = make_sensor(attrs);
    double when = 0;
    // Only the first three fixtures give entries under this subscription list.
    for (const char* file : {"fielddetection_human.xml", "cam1_DS-2CD2T46G2-ISU_io_notification.xml",
                             "pir.xml", "ipc_thermometry_motiondetection.xml"}) {
        std::string doc = zarn::test::read_file(fixture_path(std::string("isapi/alerts/") + file));
        sight(*state, doc, when);
        // Sightings 0.1 s apart, one per fixture.
        when += 0.1;
    }
    std::vector<std::string> types;
    for (const auto& e : captured_pushes()) {
        const json_t* message =
            json_object_get(json_object_get(json_object_get(e.get(), "v2"), "classifiers"), "message");
        types.push_back(json_text(json_object_get(message, "attrs"), "text"));
    }
    EXPECT_EQ(types, (std::vector<std::string>{"fielddetection alarm", "IO alarm", "PIR alarm"}));
}

}  // namespace
