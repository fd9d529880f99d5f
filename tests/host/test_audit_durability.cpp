// The audit log when its database does not take entries: a read-only file, a damaged page, a full disk.
// Nothing is lost: entries wait (in memory, then in the pending file beside the database), every failure
// names the database's reason, the close says how many wait and where, and once the cause is gone every
// entry is stored exactly once, in push order, merged as usual.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <linux/capability.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audit_journal.hpp"
#include "audit_store.hpp"
#include "host_internal.hpp"
#include "json.hpp"
#include "log_capture.hpp"
#include "subprocess.hpp"
#include "zarn/ao2.h"
#include "zarn/audit.h"
#include "zarn/json.h"
#include "zarn/logger.h"

namespace {

namespace fs = std::filesystem;
using zarn::audit::list_entries;
using zarn::audit::list_history;
using zarn::test::TempDir;

using zarn::test::Json;
using zarn::test::parse_json;

struct EntryRelease {
    void operator()(zarn_auditentry* e) const { ao2_ref(e, -1); }
};
using Entry = std::unique_ptr<zarn_auditentry, EntryRelease>;

std::string context_of(unsigned n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-11ee-8000-0242ac120002", n);
    return text;
}

using zarn::test::LogCapture;

// The pushes of a test: each is an entry for context n with classifier `mark`, and a message text of a
// chosen size. Remembers every push's text in order (what the history must hold in the end).
class Pushes {
  public:
    void push(unsigned n, const std::string& mark, size_t text_size = 40) {
        Entry e(zarn_auditentry_alloc("gw-1", 6, context_of(n).c_str(), nullptr));
        ASSERT_TRUE(e);
        ASSERT_EQ(zarn_auditentry_add_classifier2(e.get(), mark.c_str(), "{\"value\":\"1\"}"), 0);
        const std::string message = "{\"attrs\":{\"text\":\"" + std::string(text_size, 'x') + "\"}}";
        ASSERT_EQ(zarn_auditentry_add_classifier2(e.get(), "message", message.c_str()), 0);
        char* text = json_dumps(reinterpret_cast<json_t*>(zarn_auditentry_json(e.get())), JSON_COMPACT);
        texts_.emplace_back(text);
        std::free(text);
        ASSERT_EQ(zarn_auditlog_push(e.get()), 0);
    }
    const std::vector<std::string>& texts() const { return texts_; }

  private:
    std::vector<std::string> texts_;
};

// Classifier names of an entry, in order.
std::vector<std::string> classifier_names(const std::string& entry_text) {
    Json entry = parse_json(entry_text);
    std::vector<std::string> names;
    const char* key;
    json_t* value;
    json_object_foreach(json_object_get(json_object_get(entry.get(), "v2"), "classifiers"), key, value) {
        if (std::string(key) != "message") names.emplace_back(key);
    }
    return names;
}

std::string context_in(const std::string& entry_text) {
    Json entry = parse_json(entry_text);
    const char* context = json_string_value(json_object_get(entry.get(), "context"));
    return context ? context : "";
}

size_t lines_in(const std::string& path) {
    std::ifstream in(path);
    size_t count = 0;
    for (std::string line; std::getline(in, line);) count += !line.empty();
    return count;
}

// Takes away the calling thread's power to write files it has no write permission for (a root test run has
// it); threads started later inherit that. False when the system refuses.
bool give_up_file_permission_override() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// What the children of the tests below do, each in a process of its own (this test program again): give up a
// power or limit the file size for good, push into the database and report what went wrong (empty when all
// went well, "SKIP: ..." when the machine cannot do it).

// The child pushes into the read-only database: an update of a known context and new contexts.
std::string read_only_child(const std::string& db) {
    const std::string pending = db + ".pending";
    if (!give_up_file_permission_override()) return "SKIP: cannot give up the file permission override";
    if (::open(db.c_str(), O_RDWR) >= 0) return "SKIP: a read-only file stays writable here";
    LogCapture log;
    if (zarn_auditlog_open(db.c_str()) != 0) return "open failed:\n" + log.text();
    Pushes own;
    own.push(1, "B");
    own.push(3, "A");
    own.push(1, "C");
    zarn_auditlog_flush();
    zarn_auditlog_close();
    std::string problems;
    if (zarn::host::audit_entries_unstored() != 3)
        problems += "unstored: " + std::to_string(zarn::host::audit_entries_unstored()) + "\n";
    if (!log.contains(ZARN_LOG_LEVEL_ERROR, "in '" + db + "': attempt to write a readonly database"))
        problems += "no failure with the database's reason\n";
    if (!log.contains(ZARN_LOG_LEVEL_ERROR,
                      "Audit log '" + db + "': 3 entries are not stored; they are kept in '" + pending + "'"))
        problems += "no count at the close\n";
    if (log.contains(ZARN_LOG_LEVEL_ERROR, "not an error")) problems += "a failure without its reason\n";
    return problems.empty() ? "" : problems + log.text();
}

constexpr unsigned kFullDiskPushes = 30;

// The child may write no file past the limit (as on a full disk): the database soon stops growing, while the
// pending file, smaller than the database would be, still fits.
std::string full_disk_child(const std::string& db) {
    constexpr unsigned kCount = kFullDiskPushes;
    constexpr rlim_t kFileLimit = 40 * 1024;
    const std::string pending = db + ".pending";
    struct rlimit limit = {kFileLimit, kFileLimit};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "SKIP: cannot limit the file size";
    LogCapture log;
    if (zarn_auditlog_open(db.c_str()) != 0) return "open failed:\n" + log.text();
    Pushes own;
    for (unsigned n = 1; n <= kCount; ++n) {
        own.push(n % 7, "P" + std::to_string(n), 900);
        zarn_auditlog_flush();  // one transaction per push
    }
    zarn_auditlog_close();
    const size_t unstored = zarn::host::audit_entries_unstored();
    std::string problems;
    if (unstored == 0 || unstored == kCount) problems += "unstored: " + std::to_string(unstored) + "\n";
    if (!log.contains(ZARN_LOG_LEVEL_ERROR, "' in '" + db + "': ")) problems += "no failure logged\n";
    if (log.contains(ZARN_LOG_LEVEL_ERROR, "not an error")) problems += "a failure without its reason\n";
    if (!log.contains(ZARN_LOG_LEVEL_ERROR, "Audit log '" + db + "': " + std::to_string(unstored) +
                                                " entries are not stored; they are kept in '" + pending +
                                                "'"))
        problems += "no count at the close\n";
    if (lines_in(pending) != 1 + unstored) problems += "pending lines: " + std::to_string(lines_in(pending));
    return problems.empty() ? "" : problems + log.text();
}

constexpr const char* kChildPart = "ZARN_TEST_AUDIT_CHILD_PART";
constexpr const char* kChildDatabase = "ZARN_TEST_AUDIT_CHILD_DATABASE";

// Runs a child's part ("read-only", "full-disk") against the database (the audit log must be closed: the
// child opens its own) and returns what it reports.
std::string in_child(const std::string& part, const std::string& db) {
    const std::string report_path = db + ".report";
    const zarn::test::RunResult child =
        zarn::test::run({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                         "--gtest_filter=AuditDurabilityChild.DISABLED_RunsItsPart"},
                        fs::path(db).parent_path().string(), {{kChildPart, part}, {kChildDatabase, db}});
    std::string report = zarn::test::read_file(report_path);
    fs::remove(report_path);
    if (child.code != 0)
        report += "child ended with exit code " + std::to_string(child.code) + "\n" + child.out;
    return report;
}

TEST(AuditDurabilityChild, DISABLED_RunsItsPart) {
    const char* part = std::getenv(kChildPart);
    const char* db = std::getenv(kChildDatabase);
    if (!part || !db) GTEST_SKIP() << "run by the durability tests";
    std::string report;
    try {
        report = std::string(part) == "read-only" ? read_only_child(db) : full_disk_child(db);
    } catch (const std::exception& e) {
        report = std::string("exception: ") + e.what();
    }
    zarn::test::write_file(std::string(db) + ".report", report);
}

class AuditDurability : public ::testing::Test {
  protected:
    void TearDown() override { zarn_auditlog_close(); }

    // Opens the database, stores the pushes `setup` makes, and closes it again (as a healthy earlier run).
    void store_first(const std::function<void()>& setup) {
        ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0);
        setup();
        zarn_auditlog_close();
        ASSERT_EQ(zarn::host::audit_entries_unstored(), 0u);
    }

    // After the cause is gone: every push is in the history once, in push order, and every context has
    // one entry.
    void expect_everything_stored_once(size_t contexts) {
        EXPECT_EQ(list_history(db), pushes.texts());
        auto rows = list_entries(db);
        EXPECT_EQ(rows.size(), contexts);
        EXPECT_FALSE(fs::exists(pending));
    }

    TempDir dir;
    std::string db = dir / "audit.db";
    std::string pending = db + ".pending";
    Pushes pushes;
};

TEST_F(AuditDurability, ReadOnlyDatabaseKeepsEntriesUntilItIsWritable) {
    store_first([&] {
        pushes.push(1, "A");
        pushes.push(2, "A");
    });
    ASSERT_EQ(::chmod(db.c_str(), 0444), 0);

    // The child pushes into the read-only database: an update of a known context and new contexts.
    std::string report = in_child("read-only", db);
    if (report.starts_with("SKIP: ")) GTEST_SKIP() << report.substr(6);
    ASSERT_EQ(report, "");
    EXPECT_EQ(list_history(db).size(), 2u);  // nothing of the child's is in the database
    EXPECT_EQ(lines_in(pending), 1u + 3u);   // the header and the three pushes

    // The file is writable again: the next open stores what waits, first.
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((db + suffix).c_str(), 0644);
    ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0);
    EXPECT_FALSE(fs::exists(pending));
    pushes.push(4, "A");
    zarn_auditlog_flush();

    auto history = list_history(db);
    std::vector<std::string> order;
    for (const auto& text : history) order.push_back(context_in(text) + classifier_names(text).front());
    EXPECT_EQ(order,
              (std::vector<std::string>{context_of(1) + "A", context_of(2) + "A", context_of(1) + "B",
                                        context_of(3) + "A", context_of(1) + "C", context_of(4) + "A"}));
    auto rows = list_entries(db);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(classifier_names(rows[0]), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_FALSE(fs::exists(pending));
}

// The root page of a table, read from the (closed) database.
int root_page_of(const std::string& path, const char* table) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    sqlite3_stmt* stmt = nullptr;
    std::string sql = std::string("SELECT rootpage FROM sqlite_schema WHERE name = '") + table + "'";
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return -1;
    int page = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return page;
}

// Overwrites one page of the file with bytes that no page has.
void damage_page(const std::string& path, int page) {
    constexpr int kPageSize = 4096;
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(page - 1) * kPageSize);
    const std::string garbage(kPageSize, '\xa5');
    file.write(garbage.data(), garbage.size());
}

TEST_F(AuditDurability, DamagedPageKeepsEntriesUntilTheDatabaseIsRestored) {
    store_first([&] {
        for (unsigned n = 1; n <= 3; ++n) pushes.push(n, "A");
    });
    const std::string backup = dir / "backup.db";
    fs::copy_file(db, backup);
    const int page = root_page_of(db, "entries");
    ASSERT_GT(page, 1);
    damage_page(db, page);

    LogCapture log;
    ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0);
    pushes.push(2, "B");
    pushes.push(4, "A");
    zarn_auditlog_flush();
    EXPECT_TRUE(log.contains(ZARN_LOG_LEVEL_ERROR, "Cannot store audit entry '" + context_of(2) + "' in '" +
                                                       db + "': database disk image is malformed"))
        << log.text();
    EXPECT_FALSE(log.contains(ZARN_LOG_LEVEL_ERROR, "not an error")) << log.text();

    // The database is put back while the log runs: the next try (a flush tries at once) stores what waits.
    fs::copy_file(backup, db, fs::copy_options::overwrite_existing);
    pushes.push(5, "A");
    zarn_auditlog_flush();
    EXPECT_TRUE(log.contains(ZARN_LOG_LEVEL_NOTICE, "Audit log '" + db + "' stores again")) << log.text();
    zarn_auditlog_close();
    EXPECT_EQ(zarn::host::audit_entries_unstored(), 0u);
    expect_everything_stored_once(5);
    EXPECT_EQ(classifier_names(list_entries(db)[1]), (std::vector<std::string>{"A", "B"}));
}

TEST_F(AuditDurability, DamagedPageAtTheCloseLeavesThePendingFileForTheNextOpen) {
    store_first([&] { pushes.push(1, "A"); });
    const std::string backup = dir / "backup.db";
    fs::copy_file(db, backup);
    damage_page(db, root_page_of(db, "entries"));

    LogCapture log;
    ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0);
    for (unsigned n = 2; n <= 4; ++n) pushes.push(n, "A");
    zarn_auditlog_close();
    EXPECT_EQ(zarn::host::audit_entries_unstored(), 3u);
    EXPECT_TRUE(
        log.contains(ZARN_LOG_LEVEL_ERROR,
                     "Audit log '" + db + "': 3 entries are not stored; they are kept in '" + pending + "'"))
        << log.text();

    // Still damaged at the next open: the entries keep waiting in the file, and the close counts them again.
    ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0);
    zarn_auditlog_close();
    EXPECT_EQ(zarn::host::audit_entries_unstored(), 3u);
    EXPECT_EQ(lines_in(pending), 1u + 3u);

    fs::copy_file(backup, db, fs::copy_options::overwrite_existing);
    ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0);
    EXPECT_TRUE(log.contains(ZARN_LOG_LEVEL_NOTICE, "Stored 3 audit entries kept in '" + pending + "'"))
        << log.text();
    zarn_auditlog_close();
    expect_everything_stored_once(4);
}

TEST_F(AuditDurability, ManyWaitingEntriesGoToThePendingFileWhileTheLogRuns) {
    store_first([&] { pushes.push(0, "A"); });
    const std::string backup = dir / "backup.db";
    fs::copy_file(db, backup);
    damage_page(db, root_page_of(db, "entries"));

    // More than memory holds: most go to the pending file at once, where they survive a crash.
    constexpr unsigned kCount = 12000;
    LogCapture log;
    ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0);
    for (unsigned n = 1; n <= kCount; ++n) pushes.push(n % 1000, "P" + std::to_string(n));
    zarn_auditlog_flush();
    EXPECT_TRUE(log.contains(ZARN_LOG_LEVEL_WARNING, "waiting audit entries in '" + pending + "'"))
        << log.text();
    const size_t kept = lines_in(pending);
    EXPECT_GT(kept, 1u);
    EXPECT_LT(kept, 1u + kCount);  // the newest still wait in memory

    // Restored while the log runs: the next try stores the file's entries, then the ones in memory.
    fs::copy_file(backup, db, fs::copy_options::overwrite_existing);
    zarn_auditlog_flush();
    EXPECT_FALSE(fs::exists(pending));
    zarn_auditlog_close();
    EXPECT_EQ(zarn::host::audit_entries_unstored(), 0u);
    expect_everything_stored_once(1000);
}

TEST_F(AuditDurability, FullDiskKeepsEntriesUntilThereIsRoom) {
    constexpr unsigned kCount = kFullDiskPushes;
    std::string report = in_child("full-disk", db);
    if (report.starts_with("SKIP: ")) GTEST_SKIP() << report.substr(6);
    ASSERT_EQ(report, "");
    // Some went in before the disk was full, the rest waits.
    const size_t stored = list_history(db).size();
    EXPECT_GT(stored, 0u);
    EXPECT_LT(stored, kCount);

    // Room again: the next open stores the rest, each once, in push order, merged by context.
    ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0);
    zarn_auditlog_close();
    auto history = list_history(db);
    ASSERT_EQ(history.size(), kCount);
    for (unsigned n = 1; n <= kCount; ++n) {
        EXPECT_EQ(context_in(history[n - 1]), context_of(n % 7));
        EXPECT_EQ(classifier_names(history[n - 1]), (std::vector<std::string>{"P" + std::to_string(n)}));
    }
    auto rows = list_entries(db);
    ASSERT_EQ(rows.size(), 7u);
    for (const auto& row : rows) {
        const unsigned n = std::stoul(context_in(row).substr(0, 8), nullptr, 16);
        std::vector<std::string> expected;
        for (unsigned k = 1; k <= kCount; ++k)
            if (k % 7 == n) expected.push_back("P" + std::to_string(k));
        EXPECT_EQ(classifier_names(row), expected);
    }
    EXPECT_FALSE(fs::exists(pending));
}

TEST_F(AuditDurability, PendingFilePutBackIsNotStoredTwice) {
    store_first([&] { pushes.push(1, "A"); });
    const std::string backup = dir / "backup.db";
    fs::copy_file(db, backup);
    damage_page(db, root_page_of(db, "entries"));
    ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0);
    pushes.push(2, "A");
    pushes.push(3, "A");
    zarn_auditlog_close();
    ASSERT_EQ(zarn::host::audit_entries_unstored(), 2u);
    const std::string saved = dir / "saved.pending";
    fs::copy_file(pending, saved);

    fs::copy_file(backup, db, fs::copy_options::overwrite_existing);
    ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0);
    zarn_auditlog_close();
    ASSERT_FALSE(fs::exists(pending));
    // As when the process stopped after storing the file's entries and before removing the file.
    fs::copy_file(saved, pending);
    ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0);
    zarn_auditlog_close();
    EXPECT_EQ(zarn::host::audit_entries_unstored(), 0u);
    expect_everything_stored_once(3);
}

TEST_F(AuditDurability, UnreadableLinesOfThePendingFileAreLeftOutAndNamed) {
    store_first([&] { pushes.push(1, "A"); });
    const std::string backup = dir / "backup.db";
    fs::copy_file(db, backup);
    damage_page(db, root_page_of(db, "entries"));
    ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0);
    pushes.push(2, "A");
    zarn_auditlog_close();
    // A damaged line in the middle, and a last line cut short (a crash while it was written).
    {
        std::ofstream out(pending, std::ios::app | std::ios::binary);
        out << "garbage\n"
            << R"({"pushed_at":17,"entry":{"context":"c-9","v2":)";
    }
    fs::copy_file(backup, db, fs::copy_options::overwrite_existing);
    LogCapture log;
    ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0);
    zarn_auditlog_close();
    EXPECT_TRUE(
        log.contains(ZARN_LOG_LEVEL_ERROR, "Line 3 of '" + pending + "' is not a pending audit entry"))
        << log.text();
    EXPECT_TRUE(
        log.contains(ZARN_LOG_LEVEL_ERROR, "Line 4 of '" + pending + "' is not a pending audit entry"))
        << log.text();
    expect_everything_stored_once(2);
}

TEST_F(AuditDurability, RunnerStoppedWithEntriesUnstoredSaysSoAndFails) {
    using namespace std::chrono_literals;
    // A pending file left by a run whose database was damaged.
    store_first([&] { pushes.push(1, "A"); });
    const std::string backup = dir / "backup.db";
    fs::copy_file(db, backup);
    damage_page(db, root_page_of(db, "entries"));
    ASSERT_EQ(zarn_auditlog_open(db.c_str()), 0);
    pushes.push(2, "A");
    pushes.push(3, "A");
    zarn_auditlog_close();
    ASSERT_EQ(zarn::host::audit_entries_unstored(), 2u);

    fs::create_directories(dir / "modules");
    const std::string conf = dir / "zarn.conf";
    zarn::test::write_file(conf, "[general]\nmodules_dir = " + (dir / "modules") +
                                     "\ndata_dir = " + dir.path() + "\nrealm = test\n");
    const std::map<std::string, std::string> env = {{"ALLUSERSPROFILE", dir / "programdata"}};
    auto run_until_stopped = [&] {
        zarn::test::Process runner({ZARN_BIN, "run", "-c", conf}, dir.path(), env);
        EXPECT_TRUE(runner.wait_for_output("running with 0 device(s)", 30s)) << runner.err();
        runner.signal(SIGTERM);
        const int code = runner.wait(30s);
        return std::make_pair(code, runner.err());
    };

    // Still damaged: the runner cannot store them, says how many and where they are, and fails its exit.
    auto [code, err] = run_until_stopped();
    EXPECT_EQ(code, 1) << err;
    EXPECT_NE(err.find("ERROR"), std::string::npos);
    EXPECT_NE(
        err.find("Audit log '" + db + "': 2 entries are not stored; they are kept in '" + pending + "'"),
        std::string::npos)
        << err;
    EXPECT_EQ(lines_in(pending), 1u + 2u);

    // Restored: the next run stores them first and ends well.
    fs::copy_file(backup, db, fs::copy_options::overwrite_existing);
    auto [code_after, err_after] = run_until_stopped();
    EXPECT_EQ(code_after, 0) << err_after;
    EXPECT_NE(err_after.find("Stored 2 audit entries kept in '" + pending + "'"), std::string::npos)
        << err_after;
    expect_everything_stored_once(3);
}

TEST(PendingLine, ReadsBackWhatItWrites) {
    struct Case {
        const char* line;
        bool readable;
    };
    const Case cases[] = {
        {R"({"pushed_at":1700000000123,"entry":{"context":"c-1","v2":{"classifiers":{}},"witness":["s"]}})",
         true},
        {R"({"pushed_at":-5,"entry":{"context":"c-\"2\" \u00e9","n":[1.5,null,true]}})", true},
        {R"({"entry":{"context":"c-1"},"pushed_at":17})", true},  // another member order: written anew
        {R"({"pushed_at":17,"entry":{"context":""}})", false},
        {R"({"pushed_at":17,"entry":{"witness":["s"]}})", false},
        {R"({"pushed_at":"17","entry":{"context":"c-1"}})", false},
        {R"({"pushed_at":17,"entry":"c-1"})", false},
        {R"({"pushed_at":17,"entry":{"context":"c-1"},"more":1})", false},
        {R"({"pending_audit_entries":"0123"})", false},
        {R"({"pushed_at":17,"entry":{"context":"c-1","v2":{"classifiers":{"A":)", false},  // cut short
        {"", false},
        {"\xff\xfe", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        zarn::audit::PushQueue queue;
        ASSERT_EQ(zarn::audit::add_pending_line(c.line, queue), c.readable);
        if (!c.readable) continue;
        ASSERT_EQ(queue.size(), 1u);
        const zarn::audit::Push push = queue.at(0);
        Json line = parse_json(c.line);
        EXPECT_EQ(push.pushed_at_ms, json_integer_value(json_object_get(line.get(), "pushed_at")));
        // Written again, the line reads back to the same push with the same text.
        std::string again = zarn::audit::pending_line(push);
        ASSERT_TRUE(again.ends_with("\n"));
        again.pop_back();
        zarn::audit::PushQueue second;
        ASSERT_TRUE(zarn::audit::add_pending_line(again, second));
        EXPECT_EQ(second.at(0).body, push.body);
        EXPECT_EQ(second.at(0).facts.context, push.facts.context);
        Json body = parse_json(std::string(push.body));
        EXPECT_TRUE(json_equal(body.get(), json_object_get(line.get(), "entry")));
    }
}

}  // namespace
