// Audit entries and the audit log: entry members, classifiers, witnesses, merging of pushes by context,
// history, unconfirmed acknowledgements, concurrent pushes, draining on close and at exit, reopening, bad
// paths.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sqlite3.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audit_store.hpp"
#include "json.hpp"
#include "log_capture.hpp"
#include "subprocess.hpp"
#include "zarn/ao2.h"
#include "zarn/audit.h"
#include "zarn/json.h"
#include "zarn/logger.h"
#include "zarn/utils.h"

// The forked child's exit leaves the parent's writer (a thread the child does not have) unreachable, which is
// not a leak of the child's: the leak check runs in the test process itself only.
static const pid_t test_process = getpid();
// LeakSanitizer calls this hook. test_process is set once at static initialisation and survives
// fork, so only a forked child sees a different pid and skips the check. A child started through
// run() is a fresh process with its own test_process, so it is still checked.
extern "C" int __lsan_is_turned_off() {
    return getpid() != test_process;
}

namespace {

namespace fs = std::filesystem;
using zarn::audit::list_entries;
using zarn::audit::list_history;
using zarn::audit::list_unconfirmed;

using zarn::test::TempDir;

using zarn::test::dump_json;
using zarn::test::Json;

// EXPECT rather than ASSERT records bad text and still returns the (null) value, so the caller
// carries on.
Json parse(const std::string& text) {
    Json v = zarn::test::parse_json(text);
    EXPECT_TRUE(v) << "not JSON: " << text;
    return v;
}

// Compares a single member as JSON text, so string members keep their quotes, as in
// "\"sensor-1\"".
std::string member(const json_t* v, const char* key) {
    return dump_json(json_object_get(v, key));
}

// Reads v2.classifiers. jansson's json_object_get returns NULL for a non-object, so a missing v2
// gives NULL instead of failing.
const json_t* classifiers(const json_t* entry) {
    return json_object_get(json_object_get(entry, "v2"), "classifiers");
}

// Collects keys in jansson's iteration order, which is insertion order. The tests rely on that
// order to check where classifiers land.
std::vector<std::string> keys(const json_t* object) {
    std::vector<std::string> out;
    const char* key;
    json_t* value;
    json_object_foreach(const_cast<json_t*>(object), key, value) out.emplace_back(key);
    return out;
}

// Releases the reference that zarn_auditentry_alloc hands back. unique_ptr never calls the deleter
// for null, so failed allocations need no check.
struct EntryRelease {
    void operator()(zarn_auditentry* e) const { ao2_ref(e, -1); }
};
using Entry = std::unique_ptr<zarn_auditentry, EntryRelease>;

// 1700000000 s and 123456 µs become 1700000000123 ms in "created": the microseconds are divided by
// 1000 and truncated.
const struct timeval kTime = {1700000000, 123456};

Entry make_entry(const char* objid, const std::string& context, const struct timeval* time = &kTime) {
    return Entry(zarn_auditentry_alloc(objid, 6, context.c_str(), time));
}

const json_t* body(const Entry& e) {
    return reinterpret_cast<const json_t*>(zarn_auditentry_json(e.get()));
}

// Builds a UUID-shaped context from a in 8 hex digits and the low 16 bits of b in 4. For example,
// context_of(0xffff, 3) gives "0000ffff-0003-11ee-8000-0242ac120002". The 36 characters plus the
// terminator fit in 40.
std::string context_of(unsigned a, unsigned b = 0) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-11ee-8000-0242ac120002", a, b & 0xffffu);
    return text;
}

using zarn::test::LogCapture;

// ---- entries ----

TEST(AuditEntry, AllocFillsTheMembers) {
    struct Case {
        const char* label;
        const char* device_realm;
        const char* global_realm;
        const char* expected;
    };
    // The cases give the order of precedence: a realm set for the objid wins over the global one
    // (set with a null objid), and with neither the realm is empty.
    const Case cases[] = {
        {"device realm wins", "east", "global", "east"},
        {"global realm", nullptr, "global", "global"},
        {"no realm", nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zarn_set_realm("gw-1", c.device_realm);
        zarn_set_realm(nullptr, c.global_realm);
        Entry e = make_entry("gw-1", context_of(1));
        ASSERT_TRUE(e);
        // The whole body is compared, so member order is checked too. witness starts with the
        // objid, snapshots start empty, and created equals inited_at.
        EXPECT_EQ(dump_json(body(e)),
                  std::string("{\"objid\":\"gw-1\",\"category\":6,\"context\":\"") + context_of(1) +
                      "\",\"created\":\"1700000000123\",\"inited_at\":\"1700000000123\",\"realm\":\"" +
                      c.expected + "\",\"v2\":{\"classifiers\":{}},\"witness\":[\"gw-1\"],\"snapshots\":[]}");
    }
    // The realms are cleared so later tests do not inherit them.
    zarn_set_realm("gw-1", nullptr);
    zarn_set_realm(nullptr, nullptr);
}

TEST(AuditEntry, AllocWithoutTimeTakesNow) {
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    Entry e = make_entry("gw-1", context_of(1), nullptr);
    gettimeofday(&after, nullptr);
    ASSERT_TRUE(e);
    // created is a string of milliseconds. The bounds are taken from the clock before and after
    // the call and converted the same way.
    long long created = std::atoll(json_string_value(json_object_get(body(e), "created")));
    EXPECT_GE(created, before.tv_sec * 1000LL + before.tv_usec / 1000);
    EXPECT_LE(created, after.tv_sec * 1000LL + after.tv_usec / 1000);
    EXPECT_EQ(member(body(e), "inited_at"), member(body(e), "created"));
}

TEST(AuditEntry, AllocRefusesUnusableArguments) {
    std::string ctx = context_of(1);
    EXPECT_EQ(zarn_auditentry_alloc(nullptr, 6, ctx.c_str(), &kTime), nullptr);
    EXPECT_EQ(zarn_auditentry_alloc("gw-1", 6, nullptr, &kTime), nullptr);
    EXPECT_EQ(zarn_auditentry_alloc("gw-\xff", 6, ctx.c_str(), &kTime), nullptr);  // not UTF-8
}

TEST(AuditEntry, ClassifierTextMustBeAnObject) {
    struct Case {
        const char* value;
        int result;
    };
    // Only text that parses to exactly one JSON object is accepted. Unescaped quotes, arrays,
    // scalars, empty text, trailing text, duplicate keys and null all return -1.
    const Case cases[] = {
        {"{\"value\":\"1\"}", 0},
        {"{}", 0},
        {"{\"attrs\":{\"text\":\"door \\\"A\\\" forced\"}}", 0},
        {"{\"value\":\"0\",\"attrs\":{\"REQUIRE\":\"1\"}}", 0},
        {"{\"value\":\"John \"Jack\" Smith\"}", -1},  // a value put in without escaping
        {"[\"value\"]", -1},
        {"\"value\"", -1},
        {"42", -1},
        {"", -1},
        {"{\"value\":\"1\"} trailing", -1},
        {"{\"value\":\"1\",\"value\":\"2\"}", -1},
        {nullptr, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(null)");
        Entry e = make_entry("gw-1", context_of(1));
        ASSERT_EQ(zarn_auditentry_add_classifier2(e.get(), "X", c.value), c.result);
        // On success the stored value must equal the parsed text dumped again. On failure no
        // classifier may be added.
        if (c.result == 0)
            EXPECT_EQ(member(classifiers(body(e)), "X"), dump_json(parse(c.value).get()));
        else
            EXPECT_EQ(json_object_size(classifiers(body(e))), 0u);
    }
    Entry e = make_entry("gw-1", context_of(1));
    // A null or empty name and a null entry are refused.
    EXPECT_EQ(zarn_auditentry_add_classifier2(e.get(), nullptr, "{}"), -1);
    EXPECT_EQ(zarn_auditentry_add_classifier2(e.get(), "", "{}"), -1);
    EXPECT_EQ(zarn_auditentry_add_classifier2(nullptr, "X", "{}"), -1);
}

TEST(AuditEntry, ClassifierOfTheSameNameIsReplacedInPlace) {
    Entry e = make_entry("gw-1", context_of(1));
    ASSERT_EQ(zarn_auditentry_add_classifier2(e.get(), "ACK", "{\"value\":\"0\"}"), 0);
    ASSERT_EQ(zarn_auditentry_add_classifier2(e.get(), "EXTERNAL", "{\"value\":\"1\"}"), 0);
    // Replacing ACK keeps its first position, so the key order stays ACK, EXTERNAL.
    ASSERT_EQ(zarn_auditentry_add_classifier2(e.get(), "ACK", "{\"value\":\"1\"}"), 0);
    EXPECT_EQ(keys(classifiers(body(e))), (std::vector<std::string>{"ACK", "EXTERNAL"}));
    EXPECT_EQ(member(classifiers(body(e)), "ACK"), "{\"value\":\"1\"}");
}

TEST(AuditEntry, WitnessesAndSnapshotsAreAddedOnce) {
    Entry e = make_entry("gw-1", context_of(1));
    // Duplicates still return 0 but are stored once. witness already starts with gw-1, so gw-1 is
    // skipped there. snapshots starts empty, so gw-1 is appended last.
    for (const char* id : {"cam-1", "cam-2", "cam-1", "gw-1"}) {
        EXPECT_EQ(zarn_auditentry_add_witness(e.get(), id), 0);
        EXPECT_EQ(zarn_auditentry_add_snapshot(e.get(), id), 0);
    }
    EXPECT_EQ(member(body(e), "witness"), "[\"gw-1\",\"cam-1\",\"cam-2\"]");
    EXPECT_EQ(member(body(e), "snapshots"), "[\"cam-1\",\"cam-2\",\"gw-1\"]");
    // The refused ids are null, empty and text that is not valid UTF-8.
    for (const char* bad : {static_cast<const char*>(nullptr), "", "cam-\xff"}) {
        EXPECT_EQ(zarn_auditentry_add_witness(e.get(), bad), -1);
        EXPECT_EQ(zarn_auditentry_add_snapshot(e.get(), bad), -1);
    }
    EXPECT_EQ(zarn_auditentry_add_witness(nullptr, "cam-1"), -1);
}

// A sensor's own body, as its loop builds it.
std::string sensor_body(const std::string& context, const char* created, const char* text = "Motion") {
    // The body has no objid and no snapshots, which lets the next test see what alloc_internal
    // fills in.
    return std::string("{\"category\":47,\"context\":\"") + context + "\",\"created\":\"" + created +
           "\",\"inited_at\":\"1700000000000\",\"realm\":\"site\",\"v2\":{\"classifiers\":{\"message\":{"
           "\"attrs\":{"
           "\"text\":\"" +
           text + "\"}}}},\"witness\":[\"sensor-1\",\"cam-1\"]}";
}

TEST(AuditEntry, AllocInternalTakesOverAnObjectBody) {
    std::string text = sensor_body(context_of(2), "1700000000500");
    // The loaded JSON becomes the entry's body. The category passed is 3, but the body's own 47 is
    // kept. objid is taken from the first witness, sensor-1.
    Entry e(zarn_auditentry_alloc_internal(3, zarn_json_load_string(text.c_str(), 0)));
    ASSERT_TRUE(e);
    // The source is the first witness; the missing snapshot list is added.
    EXPECT_EQ(member(body(e), "objid"), "\"sensor-1\"");
    EXPECT_EQ(member(body(e), "snapshots"), "[]");
    EXPECT_EQ(member(body(e), "created"), "\"1700000000500\"");
    EXPECT_EQ(member(body(e), "category"), "47");
    EXPECT_EQ(member(body(e), "witness"), "[\"sensor-1\",\"cam-1\"]");
    EXPECT_EQ(keys(classifiers(body(e))), (std::vector<std::string>{"message"}));
    // The adopted body must still take additions: the snapshots list that was added and the
    // classifiers object.
    EXPECT_EQ(zarn_auditentry_add_snapshot(e.get(), "cam-1"), 0);
    EXPECT_EQ(zarn_auditentry_add_classifier2(e.get(), "EVENT-SOURCE", "{\"value\":\"sensor\"}"), 0);
}

TEST(AuditEntry, AllocInternalRefusesOtherBodies) {
    // Refused bodies: a non-object, v2 that is not an object, classifiers that are not an object,
    // and witness or snapshots that are not arrays.
    for (const char* text : {"[1,2]", "\"text\"", "{\"v2\":[]}", "{\"v2\":{\"classifiers\":[]}}",
                             "{\"witness\":\"sensor-1\"}", "{\"snapshots\":{}}"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(zarn_auditentry_alloc_internal(3, zarn_json_load_string(text, 0)), nullptr);
    }
    EXPECT_EQ(zarn_auditentry_alloc_internal(3, nullptr), nullptr);
}

TEST(AuditEntry, DumpWritesTheEntryAtDebugLevel) {
    Entry e = make_entry("gw-1", context_of(7));
    LogCapture log;
    // option_debug is saved and restored around the test. At 0 the dump logs nothing, at 10 the
    // entry's context shows up at debug level.
    int saved = option_debug;
    option_debug = 0;
    zarn_auditentry_dump(e.get());
    EXPECT_FALSE(log.contains(ZARN_LOG_LEVEL_DEBUG, context_of(7)));
    option_debug = 10;
    zarn_auditentry_dump(e.get());
    option_debug = saved;
    EXPECT_TRUE(log.contains(ZARN_LOG_LEVEL_DEBUG, context_of(7)));
    // A null entry must be accepted without effect.
    zarn_auditentry_dump(nullptr);
}

// ---- the audit log ----

class AuditLog : public ::testing::Test {
  protected:
    // Each test opens a fresh database in its own temporary folder. TearDown closes it, so no test
    // starts with a log left open.
    void SetUp() override { ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0); }
    void TearDown() override { zarn_auditlog_close(); }

    std::vector<Json> parsed(const std::vector<std::string>& rows) {
        std::vector<Json> out;
        for (const auto& row : rows) out.push_back(parse(row));
        return out;
    }
    // Pushes are stored by the log's writer later, so this flushes first and then reads the merged
    // rows.
    std::vector<Json> entries() {
        zarn_auditlog_flush();
        return parsed(list_entries(db));
    }

    TempDir dir;
    // db is declared after dir, and members are initialised in declaration order, so dir already
    // exists when the path is formed.
    std::string db = dir / "audit.db";
};

TEST_F(AuditLog, KnownContextMergesIntoItsEntry) {
    Entry first = make_entry("gw-1", context_of(1));
    zarn_auditentry_add_classifier2(first.get(), "message", "{\"attrs\":{\"text\":\"Door forced\"}}");
    zarn_auditentry_add_classifier2(first.get(), "ACK-REQUIRE", "{\"value\":\"1\"}");
    zarn_auditentry_add_witness(first.get(), "cam-1");
    zarn_auditentry_add_snapshot(first.get(), "cam-1");
    ASSERT_EQ(zarn_auditlog_push(first.get()), 0);

    // A different context pushed in between shows that rows stay in the order of their first push.
    Entry other = make_entry("gw-1", context_of(2));
    ASSERT_EQ(zarn_auditlog_push(other.get()), 0);

    const struct timeval later = {1700000100, 0};
    // The realm is read when the entry is allocated, so clearing it straight afterwards does not
    // change second.
    zarn_set_realm("gw-1", "west");
    Entry second = make_entry("gw-1", context_of(1), &later);
    zarn_set_realm("gw-1", nullptr);
    zarn_auditentry_add_classifier2(second.get(), "message", "{\"attrs\":{\"text\":\"Door forced again\"}}");
    zarn_auditentry_add_classifier2(second.get(), "ACK", "{\"value\":\"1\"}");
    zarn_auditentry_add_witness(second.get(), "cam-2");
    zarn_auditentry_add_witness(second.get(), "cam-1");
    zarn_auditentry_add_snapshot(second.get(), "cam-2");
    ASSERT_EQ(zarn_auditlog_push(second.get()), 0);

    auto rows = entries();
    ASSERT_EQ(rows.size(), 2u);
    // The merged row takes created, inited_at and realm from the later push. Classifiers are
    // merged by name, with message replaced in place and ACK appended. Witnesses and snapshots are
    // merged without duplicates.
    const json_t* merged = rows[0].get();
    EXPECT_EQ(member(merged, "context"), '"' + context_of(1) + '"');
    EXPECT_EQ(member(merged, "created"), "\"1700000100000\"");
    EXPECT_EQ(member(merged, "inited_at"), "\"1700000100000\"");
    EXPECT_EQ(member(merged, "realm"), "\"west\"");
    EXPECT_EQ(keys(classifiers(merged)), (std::vector<std::string>{"message", "ACK-REQUIRE", "ACK"}));
    EXPECT_EQ(member(classifiers(merged), "message"), "{\"attrs\":{\"text\":\"Door forced again\"}}");
    EXPECT_EQ(member(merged, "witness"), "[\"gw-1\",\"cam-1\",\"cam-2\"]");
    EXPECT_EQ(member(merged, "snapshots"), "[\"cam-1\",\"cam-2\"]");
    EXPECT_EQ(member(rows[1].get(), "context"), '"' + context_of(2) + '"');
}

TEST_F(AuditLog, MembersOfV2BesideClassifiersAreReplaced) {
    auto push_body = [](const char* text) {
        Entry e(zarn_auditentry_alloc_internal(3, zarn_json_load_string(text, 0)));
        ASSERT_TRUE(e);
        ASSERT_EQ(zarn_auditlog_push(e.get()), 0);
    };
    // In v2, each member pushed replaces the stored one (note), members not pushed are kept
    // (keep), and classifiers are merged.
    push_body(
        R"({"context":"c-1","v2":{"classifiers":{"A":{"value":"1"}},"note":"old","keep":1},"witness":["s"]})");
    push_body(
        R"({"context":"c-1","v2":{"classifiers":{"B":{"value":"2"}},"note":"new"},"witness":["s","t"]})");
    auto rows = entries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(member(rows[0].get(), "v2"),
              R"({"classifiers":{"A":{"value":"1"},"B":{"value":"2"}},"note":"new","keep":1})");
}

TEST_F(AuditLog, HistoryKeepsEveryPushAsPushedInOrder) {
    std::vector<std::string> pushed;
    // The body text is captured before each push, so history must hold every push unmerged and in
    // push order.
    auto push = [&](unsigned n, const char* classifier) {
        Entry e = make_entry("gw-1", context_of(n));
        zarn_auditentry_add_classifier2(e.get(), classifier, "{\"value\":\"1\"}");
        pushed.push_back(dump_json(body(e)));
        ASSERT_EQ(zarn_auditlog_push(e.get()), 0);
    };
    push(1, "A");
    push(2, "B");
    push(1, "C");
    push(3, "D");
    push(2, "E");
    zarn_auditlog_flush();
    EXPECT_EQ(list_history(db), pushed);
    // Entries stay in the order of their first push.
    auto rows = entries();
    ASSERT_EQ(rows.size(), 3u);
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_EQ(member(rows[i].get(), "context"), '"' + context_of(i + 1) + '"');
    // Context 1 was pushed with A and later with C, so its row carries both in that order.
    EXPECT_EQ(keys(classifiers(rows[0].get())), (std::vector<std::string>{"A", "C"}));
}

TEST_F(AuditLog, StoredTextIsTheEntrysJson) {
    // Texts that need escaping, non-ASCII text, every kind of value.
    const char* text =
        R"({"context":"c-1","v2":{"classifiers":{"message":{"attrs":{"text":"Door \"A\" \\ \/ \b\f\n\r\t)"
        R"(\u0001\u001f\u007f end \u00e9\u20ac\ud83d\ude00"}},"x\u0002y":{"value":"1"}}},)"
        R"("numbers":[0,-9223372036854775807,9223372036854775807,1.5,0.1,1e300,-2.5e-8],)"
        R"("flags":[true,false,null,[],{}],"witness":["s"]})";
    // The raw jansson value is handed straight to alloc_internal, which takes it over.
    json_t* parsed = json_loads(text, 0, nullptr);
    ASSERT_TRUE(parsed);
    Entry e(zarn_auditentry_alloc_internal(3, reinterpret_cast<zarn_json*>(parsed)));
    ASSERT_TRUE(e);
    std::string expected = dump_json(body(e));  // jansson's text, with the members the entry adds
    ASSERT_EQ(zarn_auditlog_push(e.get()), 0);
    zarn_auditlog_flush();
    auto history = list_history(db);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0], expected);
}

// The entry is stored as it was at the push, so the classifier added afterwards never reaches the
// database.
TEST_F(AuditLog, StoresTheEntryAsItWasAtThePush) {
    Entry e = make_entry("gw-1", context_of(1));
    ASSERT_EQ(zarn_auditlog_push(e.get()), 0);
    zarn_auditentry_add_classifier2(e.get(), "LATER", "{\"value\":\"1\"}");
    auto rows = entries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json_object_size(classifiers(rows[0].get())), 0u);
}

TEST_F(AuditLog, ListsAcknowledgedEntriesNotYetConfirmed) {
    auto push = [](unsigned n, std::initializer_list<const char*> names) {
        Entry e = make_entry("gw-1", context_of(n));
        for (const char* name : names) zarn_auditentry_add_classifier2(e.get(), name, "{\"value\":\"1\"}");
        ASSERT_EQ(zarn_auditlog_push(e.get()), 0);
    };
    // The expected rows are exactly the merged entries that carry note_ack and lack ACK-CONFIRM:
    // contexts 1 and 5. Context 2 and context 4 hold ACK-CONFIRM, and context 3 has no note_ack.
    push(1, {"SERIAL-NUMBER", "ACK-REQUIRE"});  // alarm, then acknowledged by an operator
    push(1, {"note_ack"});
    push(2, {"SERIAL-NUMBER"});  // alarm, acknowledged, then confirmed by the gateway
    push(2, {"note_ack"});
    push(2, {"ACK", "ACK-CONFIRM"});
    push(3, {"SERIAL-NUMBER"});       // not acknowledged
    push(4, {"ACK", "ACK-CONFIRM"});  // confirmed already when it came in, then noted
    push(4, {"note_ack"});
    push(5, {"note_ack"});
    zarn_auditlog_flush();
    auto rows = parsed(list_unconfirmed(db));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(member(rows[0].get(), "context"), '"' + context_of(1) + '"');
    EXPECT_EQ(keys(classifiers(rows[0].get())),
              (std::vector<std::string>{"SERIAL-NUMBER", "ACK-REQUIRE", "note_ack"}));
    EXPECT_EQ(member(rows[1].get(), "context"), '"' + context_of(5) + '"');
}

TEST_F(AuditLog, RefusesEntriesWithoutAContext) {
    LogCapture log;
    // An empty context, a missing one, a numeric one and a null entry are all refused with -1.
    Entry empty = make_entry("gw-1", "");
    EXPECT_EQ(zarn_auditlog_push(empty.get()), -1);
    Entry none(zarn_auditentry_alloc_internal(3, zarn_json_load_string(R"({"witness":["s"]})", 0)));
    ASSERT_TRUE(none);
    EXPECT_EQ(zarn_auditlog_push(none.get()), -1);
    // The result is not asserted, so if allocation fails the push still sees null and returns -1.
    Entry number(zarn_auditentry_alloc_internal(3, zarn_json_load_string(R"({"context":7})", 0)));
    EXPECT_EQ(zarn_auditlog_push(number.get()), -1);
    EXPECT_EQ(zarn_auditlog_push(nullptr), -1);
    EXPECT_TRUE(log.contains(ZARN_LOG_LEVEL_ERROR, "without a context"));
    EXPECT_TRUE(entries().empty());
}

TEST_F(AuditLog, ConcurrentPushesAreAllStoredAndMerged) {
    // Each of 8 threads pushes 2000 entries. Every push with i % 4 == 0 goes to one of 10 shared
    // contexts, chosen by (i / 4) % 10. The rest, 12000 in all, use the thread's own contexts, so
    // 12010 rows are expected.
    constexpr unsigned kThreads = 8, kPushes = 2000, kShared = 10;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string cam = "cam-" + std::to_string(t);
            std::string mark = "T" + std::to_string(t);
            for (unsigned i = 0; i < kPushes; ++i) {
                // Every fourth push updates one of a few contexts that all threads share.
                bool shared = i % 4 == 0;
                Entry e =
                    make_entry("gw-1", shared ? context_of(0xffff, (i / 4) % kShared) : context_of(t, i));
                zarn_auditentry_add_classifier2(e.get(), "SERIAL-NUMBER", "{\"value\":\"1\"}");
                if (shared) {
                    zarn_auditentry_add_witness(e.get(), cam.c_str());
                    zarn_auditentry_add_classifier2(e.get(), mark.c_str(), "{\"value\":\"1\"}");
                }
                ASSERT_EQ(zarn_auditlog_push(e.get()), 0);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Closing drains the queue, and reopening restores the state TearDown expects.
    zarn_auditlog_close();
    ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0);

    auto history = list_history(db);
    EXPECT_EQ(history.size(), kThreads * kPushes);
    auto rows = parsed(list_entries(db));
    EXPECT_EQ(rows.size(), kThreads * kPushes * 3 / 4 + kShared);
    std::set<std::string> contexts;
    for (const auto& row : rows) {
        std::string context = json_string_value(json_object_get(row.get(), "context"));
        EXPECT_TRUE(contexts.insert(context).second) << "twice: " << context;
        // Only the shared contexts start with 0000ffff, because the threads' own contexts use t <
        // 8. Each shared row should hold gw-1 plus 8 cameras as witnesses, and SERIAL-NUMBER plus
        // 8 thread marks as classifiers: 9 of each.
        if (context.rfind("0000ffff", 0) != 0) continue;
        EXPECT_EQ(json_array_size(json_object_get(row.get(), "witness")), kThreads + 1)
            << dump_json(row.get());
        EXPECT_EQ(json_object_size(classifiers(row.get())), kThreads + 1) << dump_json(row.get());
    }
    size_t own = 0;
    for (unsigned t = 0; t < kThreads; ++t)
        for (unsigned i = 0; i < kPushes; ++i) own += i % 4 != 0 && contexts.count(context_of(t, i));
    EXPECT_EQ(own, kThreads * kPushes * 3 / 4);
}

// Close must store all 3000 queued pushes, both as merged entries and as history, with no flush
// first.
TEST_F(AuditLog, CloseStoresEverythingQueued) {
    constexpr unsigned kCount = 3000;
    for (unsigned i = 0; i < kCount; ++i) {
        Entry e = make_entry("gw-1", context_of(i));
        ASSERT_EQ(zarn_auditlog_push(e.get()), 0);
    }
    zarn_auditlog_close();
    EXPECT_EQ(list_entries(db).size(), kCount);
    EXPECT_EQ(list_history(db).size(), kCount);
}

// After reopening, a push for a stored context still merges into its row. History keeps all three
// pushes.
TEST_F(AuditLog, ReopenedDatabaseKeepsMerging) {
    Entry first = make_entry("gw-1", context_of(1));
    zarn_auditentry_add_classifier2(first.get(), "A", "{\"value\":\"1\"}");
    ASSERT_EQ(zarn_auditlog_push(first.get()), 0);
    zarn_auditlog_close();

    ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0);
    Entry second = make_entry("gw-1", context_of(1));
    zarn_auditentry_add_classifier2(second.get(), "B", "{\"value\":\"1\"}");
    ASSERT_EQ(zarn_auditlog_push(second.get()), 0);
    Entry third = make_entry("gw-1", context_of(2));
    ASSERT_EQ(zarn_auditlog_push(third.get()), 0);

    auto rows = entries();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(keys(classifiers(rows[0].get())), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(list_history(db).size(), 3u);
}

// Pushing after close reopens the database used last, which log_path reports.
TEST_F(AuditLog, PushAfterCloseReopensTheSameDatabase) {
    zarn_auditlog_close();
    Entry e = make_entry("gw-1", context_of(1));
    ASSERT_EQ(zarn_auditlog_push(e.get()), 0);
    EXPECT_EQ(zarn::audit::log_path(), db);
    EXPECT_EQ(entries().size(), 1u);
}

// A null path places the database in data_dir as audit.db. The path is fixed at open, so data_dir
// is cleared right after.
TEST_F(AuditLog, DefaultDatabaseIsInTheDataFolder) {
    zarn_host_set("data_dir", (dir / "data").c_str());
    ASSERT_EQ(zarn_auditlog_open(nullptr), 0);
    zarn_host_set("data_dir", "");
    EXPECT_EQ(zarn::audit::log_path(), dir / "data/audit.db");
    Entry e = make_entry("gw-1", context_of(1));
    ASSERT_EQ(zarn_auditlog_push(e.get()), 0);
    zarn_auditlog_flush();
    EXPECT_EQ(list_entries(dir / "data/audit.db").size(), 1u);
}

// The three paths fail in different ways: a parent that is a file, a file that is not a database,
// and a folder. Each open must return -1 and log the path. The push that follows must fail, and
// flush must return.
TEST_F(AuditLog, BadPathFailsCleanly) {
    zarn_auditlog_close();
    std::ofstream(dir / "file") << "plain text";
    std::ofstream(dir / "garbage.db") << std::string(4096, 'x');
    fs::create_directories(dir / "folder.db");
    const std::string paths[] = {dir / "file/audit.db", dir / "garbage.db", dir / "folder.db"};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        LogCapture log;
        EXPECT_EQ(zarn_auditlog_open(path.c_str()), -1);
        EXPECT_TRUE(log.contains(ZARN_LOG_LEVEL_ERROR, path));
        Entry e = make_entry("gw-1", context_of(1));
        EXPECT_EQ(zarn_auditlog_push(e.get()), -1);
        zarn_auditlog_flush();
    }
    // Opening a good path afterwards must work normally again.
    ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0);
    Entry e = make_entry("gw-1", context_of(1));
    EXPECT_EQ(zarn_auditlog_push(e.get()), 0);
    EXPECT_EQ(entries().size(), 1u);
}

// Each reader throws StoreError for a missing file and must not create it.
TEST_F(AuditLog, ReadingAMissingDatabaseThrowsAndCreatesNothing) {
    std::string missing = dir / "missing.db";
    EXPECT_THROW(list_entries(missing), zarn::audit::StoreError);
    EXPECT_THROW(list_history(missing), zarn::audit::StoreError);
    EXPECT_THROW(list_unconfirmed(missing), zarn::audit::StoreError);
    EXPECT_FALSE(fs::exists(missing));
}

// The database the child of ExitStoresWhatIsQueued pushes into.
constexpr const char* kExitChildDatabase = "ZARN_TEST_AUDIT_EXIT_DATABASE";
constexpr unsigned kExitChildCount = 500;

// The child of ExitStoresWhatIsQueued, a process of its own (this test program again, run only by that test):
// it pushes while another connection holds the write lock until exit begins, so nothing is stored before
// then. Exit handlers run in reverse order: the blocker's, then the audit log's.
TEST(AuditLogExitChild, DISABLED_PushesAndExits) {
    // Without the variable, a run that includes disabled tests skips this one.
    const char* db = std::getenv(kExitChildDatabase);
    if (!db) GTEST_SKIP() << "run by AuditLog.ExitStoresWhatIsQueued";
    // Exit codes 3, 4 and 5 tell the parent which step failed. _Exit skips the exit handlers so
    // nothing gets stored on those paths.
    if (zarn_auditlog_open(db) != 0) std::_Exit(3);
    static sqlite3* blocker = nullptr;
    if (sqlite3_open(db, &blocker) != SQLITE_OK ||
        sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        std::_Exit(5);
    // blocker is static so the lambda, which captures nothing, can reach it from the exit handler.
    std::atexit([] { sqlite3_close_v2(blocker); });
    for (unsigned i = 0; i < kExitChildCount; ++i) {
        Entry e = make_entry("gw-1", context_of(i));
        if (zarn_auditlog_push(e.get()) != 0) std::_Exit(4);
    }
    // std::exit runs the exit handlers, which release the lock and then store the queue.
    std::exit(0);
}

TEST_F(AuditLog, ExitStoresWhatIsQueued) {
    zarn_auditlog_close();  // the child has the database to itself
    const zarn::test::RunResult child =
        zarn::test::run({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                         "--gtest_filter=AuditLogExitChild.DISABLED_PushesAndExits"},
                        dir.path(), {{kExitChildDatabase, db}});
    ASSERT_EQ(child.code, 0) << child.out << child.err;
    // All 500 pushes must be stored, even though the write lock was held until exit began.
    EXPECT_EQ(list_entries(db).size(), kExitChildCount);
}

TEST_F(AuditLog, ForkedChildLeavesTheLogToItsParent) {
    Entry e = make_entry("gw-1", context_of(1));
    ASSERT_EQ(zarn_auditlog_push(e.get()), 0);
    // The child inherits the log's state but not its writer thread. Its push must fail, and its
    // exit must not wait for the writer.
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        Entry own = make_entry("gw-1", context_of(2));
        // _exit skips the exit handlers, so a wrongly accepted push exits with 3 straight away.
        if (zarn_auditlog_push(own.get()) != -1) _exit(3);
        zarn_auditlog_flush();
        std::exit(0);  // runs the exit handlers, which must not wait for the parent's writer
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Only the parent's push is stored. The child's push never reaches the database.
    auto rows = entries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(member(rows[0].get(), "context"), '"' + context_of(1) + '"');
}

}  // namespace
