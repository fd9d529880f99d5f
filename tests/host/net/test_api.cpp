// The host API's handlers in process (zarn_api_call): operators' acknowledgements, the entries a gateway
// has to confirm, the confirmation that takes them off, the entry list, and refused requests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api_helpers.hpp"
#include "audit_store.hpp"
#include "subprocess.hpp"
#include "zarn/api.h"
#include "zarn/memory.h"
#include "zarn/utils.h"

namespace {

using zarn::test::classifier;
using zarn::test::contexts_of;
using zarn::test::entry_of;
using zarn::test::expect_json;
using zarn::test::Json;

struct Reply {
    int sent = 0;
    long code = 0;
    std::string text;
};

Reply call(int method, const std::string& path, const std::string& body = "",
           const char* service = "auditlog-reader") {
    Reply r;
    char* text = nullptr;
    r.sent = zarn_api_call(method, service, path.c_str(), body.c_str(), &text, nullptr, &r.code, 0);
    if (text) r.text = text;
    __zarn_free(text, ZARN_POS);
    return r;
}

std::string guid() {
    char* g = zarn_get_guid();
    std::string out = g;
    __zarn_free(g, ZARN_POS);
    return out;
}

std::string not_confirmed_path() {
    return "/api/auditlog-reader/acknowledge/not-confirmed/entries?plinthId=" + guid();
}

class Api : public ::testing::Test {
  protected:
    void SetUp() override {
        zarn_host_set("data_dir", tmp_.path().c_str());
        ASSERT_EQ(zarn_auditlog_open((tmp_ / "audit.db").c_str()), 0);
    }
    void TearDown() override { zarn_auditlog_close(); }

    Json get(const std::string& path) {
        Reply r = call(0, path);
        EXPECT_EQ(r.sent, 1);
        EXPECT_EQ(r.code, 200) << r.text;
        return expect_json(r.text);
    }
    long ack(const std::string& body) { return call(1, "/api/auditlog-reader/acknowledge", body).code; }

    zarn::test::TempDir tmp_;
};

TEST_F(Api, AcknowledgedEntriesWaitForTheGatewaysConfirmation) {
    zarn::test::push_alarm("lenel1", "ctx-note", {"cam1", "cam2"});
    zarn::test::push_alarm("lenel1", "ctx-plain", {"cam3"});
    zarn::test::push_alarm("lenel1", "ctx-never", {});
    EXPECT_TRUE(contexts_of(get(not_confirmed_path()).get()).empty());

    // A note with characters that need escaping travels intact.
    const std::string note = "door \"B\" forced\\closed\nby guard";
    Json body(json_pack("{s:s, s:s}", "context", "ctx-note", "note", note.c_str()));
    char* text = json_dumps(body.get(), JSON_COMPACT);
    EXPECT_EQ(ack(text), 200);
    free(text);
    EXPECT_EQ(ack(R"({"context":"ctx-plain"})"), 200);

    Json listed = get(not_confirmed_path());
    ASSERT_EQ(contexts_of(listed.get()), (std::vector<std::string>{"ctx-note", "ctx-plain"}));
    const json_t* with_note = entry_of(listed.get(), "ctx-note");
    const json_t* plain = entry_of(listed.get(), "ctx-plain");
    // What the gateway reads: its own id first among the witnesses, the classifiers it wrote, the note.
    EXPECT_STREQ(json_string_value(json_array_get(json_object_get(with_note, "witness"), 0)), "lenel1");
    EXPECT_EQ(json_array_size(json_object_get(with_note, "witness")), 3u);
    EXPECT_STREQ(json_string_value(json_object_get(classifier(with_note, "ALARM-ID"), "value")), "12");
    EXPECT_STREQ(json_string_value(json_object_get(classifier(with_note, "TIMESTAMP"), "value")),
                 "1700000000");
    EXPECT_EQ(json_string_value(
                  json_object_get(json_object_get(classifier(with_note, "note_ack"), "attrs"), "text")),
              note);
    // Without a note the reader sees no "note_ack" at all (a bare one would fail the gateway's parse).
    EXPECT_EQ(classifier(plain, "note_ack"), nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(classifier(plain, "SERIAL-NUMBER"), "value")), "4711");

    // The gateway's confirmation takes the entry off the list; the rest of the entry stays.
    zarn::test::push_confirmation("lenel1", "ctx-note", {"cam1", "cam2"});
    Json after = get(not_confirmed_path());
    EXPECT_EQ(contexts_of(after.get()), (std::vector<std::string>{"ctx-plain"}));
    Json all = get("/api/auditlog-reader/entries");
    EXPECT_EQ(contexts_of(all.get()), (std::vector<std::string>{"ctx-note", "ctx-plain", "ctx-never"}));
    const json_t* confirmed = entry_of(all.get(), "ctx-note");
    EXPECT_TRUE(classifier(confirmed, "ACK-CONFIRM"));
    EXPECT_TRUE(classifier(confirmed, "ALARM-ID"));
    EXPECT_EQ(json_array_size(json_object_get(confirmed, "witness")), 3u);

    // Every push is in the history: three alarms, two acknowledgements, one confirmation.
    zarn_auditlog_flush();
    EXPECT_EQ(zarn::audit::list_history((tmp_ / "audit.db")).size(), 6u);

    // A later acknowledgement of a confirmed entry is kept, and does not list it again.
    EXPECT_EQ(ack(R"({"context":"ctx-note","note":"again"})"), 200);
    EXPECT_EQ(contexts_of(get(not_confirmed_path()).get()), (std::vector<std::string>{"ctx-plain"}));

    // The list since a time: only what was pushed from then on.
    EXPECT_TRUE(contexts_of(get("/api/auditlog-reader/entries?since=99999999999999").get()).empty());
    EXPECT_EQ(contexts_of(get("/api/auditlog-reader/entries?since=0").get()).size(), 3u);
}

// Acknowledging again changes the entry only with a new note: no history row otherwise, and an earlier note
// is never erased by an acknowledgement without one.
TEST_F(Api, RepeatedAcknowledgementsAddNoHistory) {
    zarn::test::push_alarm("lenel1", "ctx-plain", {});
    zarn::test::push_alarm("lenel1", "ctx-noted", {});
    const auto db = tmp_ / "audit.db";
    const auto history = [&db] {
        zarn_auditlog_flush();
        return zarn::audit::list_history(db).size();
    };
    const auto note_of = [this](const char* context) -> std::string {
        const Json all = get("/api/auditlog-reader/entries");
        const json_t* ack = classifier(entry_of(all.get(), context), "note_ack");
        const char* text = json_string_value(json_object_get(json_object_get(ack, "attrs"), "text"));
        return ack ? (text ? text : "(none)") : "(not acknowledged)";
    };
    struct Step {
        const char* body;
        size_t new_rows;
        const char* context;
        const char* note_after;
    } steps[] = {
        {R"({"context":"ctx-plain"})", 1, "ctx-plain", "(not acknowledged)"},  // the reader hides a bare one
        {R"({"context":"ctx-plain"})", 0, "ctx-plain", "(not acknowledged)"},
        {R"({"context":"ctx-plain","note":""})", 0, "ctx-plain", "(not acknowledged)"},
        {R"({"context":"ctx-plain","note":"late note"})", 1, "ctx-plain", "late note"},
        {R"({"context":"ctx-noted","note":"checked"})", 1, "ctx-noted", "checked"},
        {R"({"context":"ctx-noted","note":"checked"})", 0, "ctx-noted", "checked"},
        {R"({"context":"ctx-noted"})", 0, "ctx-noted", "checked"},
        {R"({"context":"ctx-noted","note":null})", 0, "ctx-noted", "checked"},
        {R"({"context":"ctx-noted","note":"rechecked"})", 1, "ctx-noted", "rechecked"},
    };
    for (const auto& s : steps) {
        const size_t rows = history();
        EXPECT_EQ(ack(s.body), 200) << s.body;
        EXPECT_EQ(history(), rows + s.new_rows) << s.body;
        EXPECT_EQ(note_of(s.context), s.note_after) << s.body;
    }

    // A console or a script that acknowledges over and over does not grow the database.
    const size_t rows = history();
    const auto size = [&db] {  // the database and its write-ahead log
        std::error_code none;
        return std::filesystem::file_size(db) + std::filesystem::file_size(db + "-wal", none);
    };
    const auto size_before = size();
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(ack(i % 2 ? R"({"context":"ctx-noted"})" : R"({"context":"ctx-noted","note":"rechecked"})"),
                  200);
    EXPECT_EQ(history(), rows);
    EXPECT_EQ(size(), size_before);
    EXPECT_EQ(note_of("ctx-noted"), "rechecked");
}

// An acknowledgement without a note that reaches the log after one with a note (two operators at once, or a
// push that bypasses the API's check) keeps the note; the push is still in the history.
TEST_F(Api, LateAcknowledgementWithoutANoteKeepsTheNote) {
    zarn::test::push_alarm("lenel1", "ctx", {});
    ASSERT_EQ(ack(R"({"context":"ctx","note":"checked"})"), 200);
    const auto push_bare_ack = [] {
        Json push(json_pack("{s:s, s:{s:{s:{s:s, s:s}}}}", "context", "ctx", "v2", "classifiers", "note_ack",
                            "value", "1", "time", "1700000000000"));
        zarn_auditentry* e = zarn_auditentry_alloc_internal(0, reinterpret_cast<zarn_json*>(push.release()));
        ASSERT_TRUE(e);
        EXPECT_EQ(zarn_auditlog_push(e), 0);
        ao2_ref(e, -1);
    };
    push_bare_ack();
    const Json all = get("/api/auditlog-reader/entries");
    const json_t* note = classifier(entry_of(all.get(), "ctx"), "note_ack");
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(note, "attrs"), "text")), "checked");
    EXPECT_EQ(zarn::audit::list_history(tmp_ / "audit.db").size(), 3u);
}

TEST_F(Api, AcknowledgementReplyAndPathForms) {
    zarn::test::push_alarm("lenel1", "ctx", {});
    Reply r = call(1, "/api/auditlog-reader/acknowledge", R"({"context":"ctx","note":"seen"})");
    ASSERT_EQ(r.code, 200) << r.text;
    Json reply = expect_json(r.text);
    const json_t* entry = json_object_get(reply.get(), "entry");
    EXPECT_STREQ(json_string_value(json_object_get(entry, "objid")), "lenel1");  // untouched by the ack
    EXPECT_STREQ(
        json_string_value(json_object_get(json_object_get(classifier(entry, "note_ack"), "attrs"), "text")),
        "seen");
    // The path may also start below the service.
    Reply below = call(0, "/acknowledge/not-confirmed/entries?plinthId=" + guid());
    EXPECT_EQ(below.code, 200);
    EXPECT_EQ(contexts_of(expect_json(below.text).get()), std::vector<std::string>{"ctx"});
    // Query values are percent-decoded.
    std::string encoded;
    for (char c : guid()) encoded += c == '-' ? std::string("%2D") : std::string(1, c);
    EXPECT_EQ(
        contexts_of(get(not_confirmed_path().substr(0, not_confirmed_path().find('=') + 1) + encoded).get()),
        std::vector<std::string>{"ctx"});
}

TEST_F(Api, RefusedRequests) {
    zarn::test::push_alarm("lenel1", "ctx", {});
    const std::string ack_path = "/api/auditlog-reader/acknowledge";
    struct Case {
        const char* name;
        int method;
        std::string path, body;
        long code;
    } cases[] = {
        {"body not JSON", 1, ack_path, "{bad", 400},
        {"body not an object", 1, ack_path, "[\"ctx\"]", 400},
        {"empty body", 1, ack_path, "", 400},
        {"context not a text", 1, ack_path, R"({"context":5})", 400},
        {"context empty", 1, ack_path, R"({"context":""})", 400},
        {"duplicate member", 1, ack_path, R"({"context":"ctx","context":"ctx"})", 400},
        {"note not a text", 1, ack_path, R"({"context":"ctx","note":{}})", 400},
        {"note too long", 1, ack_path, R"({"context":"ctx","note":")" + std::string(5000, 'n') + "\"}", 400},
        {"unknown context", 1, ack_path, R"({"context":"nope"})", 404},
        {"body too large", 1, ack_path, std::string(70 * 1024, ' '), 413},
        {"acknowledge by GET", 0, ack_path, "", 405},
        {"list by POST", 1, "/api/auditlog-reader/entries", "", 405},
        {"no plinthId", 0, "/api/auditlog-reader/acknowledge/not-confirmed/entries", "", 400},
        {"bad since", 0, "/api/auditlog-reader/entries?since=yesterday", "", 400},
        {"negative since", 0, "/api/auditlog-reader/entries?since=-5", "", 400},
        {"unknown path", 0, "/api/auditlog-reader/nothing", "", 404},
        {"trailing slash", 0, "/api/auditlog-reader/entries/", "", 404},
        {"target too long", 0, "/api/auditlog-reader/entries?since=" + std::string(5000, '1'), "", 414},
    };
    for (const auto& c : cases) {
        Reply r = call(c.method, c.path, c.body);
        EXPECT_EQ(r.sent, 1) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.text;
        Json error = expect_json(r.text);
        EXPECT_TRUE(json_is_string(json_object_get(error.get(), "error"))) << c.name;
    }
    // Another host's GUID: an empty list, not an error.
    Json other = get("/api/auditlog-reader/acknowledge/not-confirmed/entries?plinthId=someone-else");
    EXPECT_TRUE(contexts_of(other.get()).empty());
    // Unknown services and calls that cannot be made.
    EXPECT_EQ(call(0, "/x", "", "no-such-service").code, 404);
    EXPECT_EQ(call(7, "/entries").sent, 0);
    char* text = nullptr;
    long code = 0;
    EXPECT_EQ(zarn_api_call(0, "auditlog-reader", nullptr, "", &text, nullptr, &code, 0), 0);
    EXPECT_EQ(zarn_api_call(0, nullptr, "/entries", "", &text, nullptr, &code, 0), 0);
    // Nothing was acknowledged by any of it.
    EXPECT_TRUE(contexts_of(get(not_confirmed_path()).get()).empty());
}

// Before the first push there is no database: lists are empty, acknowledgements find nothing.
TEST(ApiWithoutLog, EmptyBeforeTheFirstPush) {
    zarn::test::TempDir tmp;
    zarn_auditlog_close();
    zarn_host_set("data_dir", tmp.path().c_str());
    Reply list = call(0, not_confirmed_path());
    EXPECT_EQ(list.code, 200);
    EXPECT_EQ(list.text, R"({"entries":{"entries":[]}})");
    EXPECT_EQ(call(1, "/acknowledge", R"({"context":"ctx"})").code, 404);
    EXPECT_FALSE(std::filesystem::exists(tmp / "audit.db"));
}

// Gateways poll and operators acknowledge at the same time.
TEST_F(Api, ConcurrentCallers) {
    constexpr int kEntries = 20;
    for (int i = 0; i < kEntries; ++i) zarn::test::push_alarm("lenel1", "c" + std::to_string(i), {});
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < kEntries; i += 2)
                if (call(1, "/acknowledge", "{\"context\":\"c" + std::to_string(i) + "\"}").code != 200)
                    ++failures;
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                if (call(0, not_confirmed_path()).code != 200) ++failures;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(contexts_of(get(not_confirmed_path()).get()).size(), static_cast<size_t>(kEntries));
}

}  // namespace
