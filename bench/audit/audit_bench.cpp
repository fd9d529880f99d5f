// Audit log throughput. Pushing threads hand entries of a realistic size (a gateway's access event: UUID
// context, classifiers, witnesses, snapshot requests) to the audit log; the figure is entries per second from
// the first push until zarn_auditlog_flush() returns, that is until every entry is stored. The reference,
// measured in the same run on the same rows: raw SQLite by one writer (the best raw approach: no lock
// contention) with the same schema and pragmas, prepared statements and 10,000 rows a transaction, inserting
// each entry's row and its history row from texts made beforehand.
//
// Usage: bench_audit [--entries N] [--threads T] [--rounds R] [--dir DIR]
#include <sqlite3.h>
#include <sys/time.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audit_store.hpp"
#include "zarn/ao2.h"
#include "zarn/audit.h"
#include "zarn/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Rows per transaction in the raw reference: each BEGIN IMMEDIATE … COMMIT covers this many entry
// rows, each with its history row, and the last batch may be shorter; the figure is also printed
// in the report.
constexpr size_t kRawBatch = 10000;

// Command line settings; parse() rejects zero threads, zero rounds and fewer entries than threads,
// then trims entries to a multiple of threads.
struct Options {
    size_t entries = 100000;
    unsigned threads = 4;
    unsigned rounds = 3;
    std::string dir;
};

// Drops the one reference an Entry holds through ao2_ref(-1), so template vectors release their
// entries when they go out of scope.
struct EntryRelease {
    void operator()(zarn_auditentry* e) const { ao2_ref(e, -1); }
};
using Entry = std::unique_ptr<zarn_auditentry, EntryRelease>;

// A gateway's access event (about 600 bytes of JSON); k varies the texts a little.
Entry make_entry(unsigned k, const std::string& context) {
    // Seconds move with k, and the microseconds stay fixed at 250000; the same tv_sec is repeated
    // in the TIMESTAMP classifier below.
    const struct timeval tv = {1700000000 + static_cast<time_t>(k), 250000};
    Entry e(zarn_auditentry_alloc("gateway-01", 6, context.c_str(), &tv));
    // One buffer is reused for each formatted classifier; snprintf is bounded by sizeof text, so a
    // longer text would be cut short rather than overrun.
    char text[160];
    std::snprintf(text, sizeof text,
                  "{\"attrs\":{\"text\":\"Access Granted by %u for Main Entrance Reader %u\"}}", 40213000 + k,
                  k % 8);
    zarn_auditentry_add_classifier2(e.get(), "message", text);
    std::snprintf(text, sizeof text, "{\"value\":\"%u\"}", 40213000 + k);
    zarn_auditentry_add_classifier2(e.get(), "BADGE-ID", text);
    zarn_auditentry_add_classifier2(e.get(), "ACCESS", "{\"value\":\"1\"}");
    zarn_auditentry_add_classifier2(e.get(), "EVENT-TYPE", "{\"value\":\"2\"}");
    zarn_auditentry_add_classifier2(e.get(), "EVENT-SOURCE", "{\"value\":\"gateway\"}");
    zarn_auditentry_add_classifier2(e.get(), "EXTERNAL", "{\"value\":\"1\"}");
    std::snprintf(text, sizeof text, "{\"value\":\"%u\"}", 1870000 + k);
    zarn_auditentry_add_classifier2(e.get(), "SERIAL-NUMBER", text);
    zarn_auditentry_add_classifier2(e.get(), "ALARM-ID", "{\"value\":\"4\"}");
    zarn_auditentry_add_classifier2(e.get(), "PANEL-ID", "{\"value\":\"7\"}");
    // The TIMESTAMP text repeats the entry's own second, so k = 2 gives "1700000002".
    std::snprintf(text, sizeof text, "{\"value\":\"%ld\"}", static_cast<long>(tv.tv_sec));
    zarn_auditentry_add_classifier2(e.get(), "TIMESTAMP", text);
    zarn_auditentry_add_classifier2(e.get(), "ACK-REQUIRE", "{\"value\":\"1\"}");
    // Each camera is added both as a witness and as a snapshot request.
    for (const char* cam : {"cam-lobby-01", "cam-lobby-02"}) {
        zarn_auditentry_add_witness(e.get(), cam);
        zarn_auditentry_add_snapshot(e.get(), cam);
    }
    return e;
}

// Replaces the "context" member of the entry's JSON in place, which lets one template serve many
// contexts; callers set it just before each dump or push.
void set_context(zarn_auditentry* e, const std::string& context) {
    zarn_json_object_set(zarn_auditentry_json(e), "context", zarn_json_string_create(context.c_str()));
}

// Makes n time-based UUIDs as lowercase text: 36 characters plus the terminator fill buf[37].
std::vector<std::string> make_contexts(size_t n) {
    std::vector<std::string> out(n);
    for (auto& text : out) {
        uuid_t id;
        uuid_generate_time(id);
        char buf[37];
        uuid_unparse_lower(id, buf);
        text = buf;
    }
    return out;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- raw SQLite reference ----

struct RawRow {
    // One precomputed row, so that the timed raw loop only binds and steps.
    std::string context, source, body;
    int64_t category;
};

// Cycles 16 templates (i % 16), gives each row its own context before dumping, so the body carries
// that context; the text is copied into body and then freed, and a missing category becomes 0.
std::vector<RawRow> make_rows(const std::vector<std::string>& contexts) {
    std::vector<RawRow> rows;
    rows.reserve(contexts.size());
    std::vector<Entry> templates;
    for (unsigned k = 0; k < 16; ++k) templates.push_back(make_entry(k, "-"));
    for (size_t i = 0; i < contexts.size(); ++i) {
        zarn_auditentry* e = templates[i % templates.size()].get();
        set_context(e, contexts[i]);
        char* text = zarn_json_dump_string_format(zarn_auditentry_json(e), ZARN_JSON_COMPACT);
        zarn::audit::Facts facts = zarn::audit::facts_of(zarn_auditentry_json(e));
        rows.push_back(
            {std::string(facts.context), std::string(facts.source), text, facts.category.value_or(0)});
        zarn_json_free(text);
    }
    return rows;
}

// OK, DONE and ROW pass; any other code prints SQLite's message for db and exits with 1, so no
// rate is ever reported from a partial run.
void check(int rc, sqlite3* db, const char* what) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
    std::fprintf(stderr, "bench_audit: raw SQLite: %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
}

double run_raw(const std::string& path, const std::vector<RawRow>& rows) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr),
          db, "open");
    check(sqlite3_exec(db, zarn::audit::writer_pragmas_sql(), nullptr, nullptr, nullptr), db, "pragmas");
    check(sqlite3_exec(db, zarn::audit::schema_sql(), nullptr, nullptr, nullptr), db, "schema");
    sqlite3_stmt *history = nullptr, *entry = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO history (context, pushed_at, body) VALUES (?1, ?2, ?3)", -1,
                             &history, nullptr),
          db, "prepare");
    check(
        sqlite3_prepare_v2(db,
                           "INSERT INTO entries (context, source, category, first_push, last_push, note_ack, "
                           "ack_confirm, body) VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?6, ?7)",
                           -1, &entry, nullptr),
        db, "prepare");
    // The timing starts after open, schema and prepare, so only the inserts and commits are
    // measured.
    auto start = Clock::now();
    for (size_t i = 0; i < rows.size(); ++i) {
        // A transaction opens at i = 0, 10000, 20000 and so on; the commit below closes it.
        if (i % kRawBatch == 0)
            check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
        const RawRow& r = rows[i];
        // One wall-clock millisecond value serves as history's pushed_at and as both first_push
        // and last_push (?4 is bound once and used twice).
        int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        // SQLITE_STATIC is enough because rows outlives every step on these statements.
        sqlite3_bind_text(history, 1, r.context.data(), static_cast<int>(r.context.size()), SQLITE_STATIC);
        sqlite3_bind_int64(history, 2, now);
        sqlite3_bind_text(history, 3, r.body.data(), static_cast<int>(r.body.size()), SQLITE_STATIC);
        check(sqlite3_step(history), db, "insert history");
        // Reset before the next rebinding; the bindings stay until they are overwritten.
        sqlite3_reset(history);
        sqlite3_bind_text(entry, 1, r.context.data(), static_cast<int>(r.context.size()), SQLITE_STATIC);
        sqlite3_bind_text(entry, 2, r.source.data(), static_cast<int>(r.source.size()), SQLITE_STATIC);
        sqlite3_bind_int64(entry, 3, r.category);
        sqlite3_bind_int64(entry, 4, now);
        sqlite3_bind_int(entry, 5, 0);  // neither acknowledged nor confirmed, like the entries pushed
        sqlite3_bind_int(entry, 6, 0);
        sqlite3_bind_text(entry, 7, r.body.data(), static_cast<int>(r.body.size()), SQLITE_STATIC);
        check(sqlite3_step(entry), db, "insert entry");
        sqlite3_reset(entry);
        // Commits after every full batch and after the last row: 25,000 rows commit after rows
        // 10,000, 20,000 and 25,000.
        if ((i + 1) % kRawBatch == 0 || i + 1 == rows.size())
            check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    }
    // Elapsed time includes the final commit; finalize and close stay outside it.
    double elapsed = seconds_since(start);
    sqlite3_finalize(history);
    sqlite3_finalize(entry);
    sqlite3_close_v2(db);
    // Rate in entries, each entry being two inserts.
    return static_cast<double>(rows.size()) / elapsed;
}

// ---- the audit log ----

struct AuditResult {
    double stored_per_s;  // first push until everything is stored
    double pushed_per_s;  // first push until the last push returned
};

// Each thread pushes its share of the contexts; with `update_every` > 0, every such push repeats the context
// pushed (update_every - 1) pushes before, so the writer merges it into the stored entry.
AuditResult run_audit(const std::string& path, const std::vector<std::string>& contexts, unsigned threads,
                      unsigned update_every) {
    // A failed open ends the process with 1.
    if (zarn_auditlog_open(path.c_str()) != 0) {
        std::fprintf(stderr, "bench_audit: cannot open %s\n", path.c_str());
        std::exit(1);
    }
    // parse() made the entry count a multiple of threads, so share × threads covers every context.
    size_t share = contexts.size() / threads;
    // The count is threads + 1: each pusher builds its templates before arriving, and main arrives
    // too, so template building stays outside the timed span.
    std::latch ready(threads + 1);
    std::vector<std::thread> pushers;
    for (unsigned t = 0; t < threads; ++t) {
        pushers.emplace_back([&, t] {
            std::vector<Entry> templates;
            // t * 16 + k keeps each thread's templates distinct from the other threads' templates.
            for (unsigned k = 0; k < 16; ++k) templates.push_back(make_entry(t * 16 + k, "-"));
            // This thread's slice is contexts[t*share, (t+1)*share).
            const std::string* mine = contexts.data() + t * share;
            ready.arrive_and_wait();
            for (size_t i = 0; i < share; ++i) {
                // With update_every = 4, pushes i = 3, 7, 11 are updates: i = 3 reuses mine[0] and
                // i = 7 reuses mine[4], a context this thread pushed three pushes earlier.
                bool update = update_every && i % update_every == update_every - 1;
                zarn_auditentry* e = templates[i % templates.size()].get();
                set_context(e, mine[update ? i - (update_every - 1) : i]);
                // A failed push ends the whole process.
                if (zarn_auditlog_push(e) != 0) std::exit(1);
            }
        });
    }
    ready.arrive_and_wait();
    auto start = Clock::now();
    for (auto& p : pushers) p.join();
    // Taken after every pusher has joined, so it covers the last push returning.
    double pushed = seconds_since(start);
    // Blocks until every pushed entry is stored, so the stored time includes the push time.
    zarn_auditlog_flush();
    double stored = seconds_since(start);
    zarn_auditlog_close();
    double n = static_cast<double>(share * threads);
    return {n / stored, n / pushed};
}

// Takes a copy and sorts it; with an even count this picks the upper middle value, so four values
// give the third smallest. At least one round keeps v non-empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A flag with no value after it, or any unknown argument, prints the usage and exits with 0 for
// --help and with 2 otherwise; a non-numeric value parses as 0.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--entries" && has_value)
            o.entries = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--threads" && has_value)
            o.threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--rounds" && has_value)
            o.rounds = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--dir" && has_value)
            o.dir = argv[++i];
        else {
            std::fprintf(stderr, "Usage: bench_audit [--entries N] [--threads T] [--rounds R] [--dir DIR]\n");
            std::exit(arg == "--help" ? 0 : 2);
        }
    }
    if (o.threads == 0 || o.rounds == 0 || o.entries < o.threads) {
        std::fprintf(stderr, "bench_audit: need at least one thread, one round and one entry per thread\n");
        std::exit(2);
    }
    // For example, 100,003 entries with 4 threads become 100,000.
    o.entries -= o.entries % o.threads;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    // Without --dir, a temporary directory is made here and removed after the rounds.
    bool own_dir = o.dir.empty();
    if (own_dir) {
        char tmpl[] = "/tmp/bench-audit-XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        o.dir = tmpl;
    }
    fs::create_directories(o.dir);

    std::vector<double> raw, audit, pushed, merged;
    // Recomputed each round, so the average printed comes from the last round's bodies.
    size_t bytes = 0;
    for (unsigned round = 0; round < o.rounds; ++round) {
        // Fresh contexts and databases each round, so no round inserts into a warm index.
        std::vector<std::string> contexts = make_contexts(o.entries);
        std::vector<RawRow> rows = make_rows(contexts);
        bytes = 0;
        for (const auto& r : rows) bytes += r.body.size();
        std::string base = o.dir + "/round" + std::to_string(round);
        // The raw reference runs first on the same rows; clearing them afterwards frees the bodies
        // before the audit runs.
        raw.push_back(run_raw(base + "-raw.db", rows));
        rows.clear();
        AuditResult a = run_audit(base + "-log.db", contexts, o.threads, 0);
        audit.push_back(a.stored_per_s);
        pushed.push_back(a.pushed_per_s);
        // The merge run gets its own database and a fresh set of contexts.
        merged.push_back(run_audit(base + "-merge.db", make_contexts(o.entries), o.threads, 4).stored_per_s);
        // Removes each database together with its -wal and -shm companions, so files do not pile
        // up across rounds.
        for (const char* kind : {"-raw.db", "-log.db", "-merge.db"})
            for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(base + kind + suffix);
    }
    if (own_dir) fs::remove_all(o.dir);

    double r = median(raw), a = median(audit);
    std::printf(
        "audit log: %zu entries of %zu bytes (average JSON), %u pushing threads, median of %u rounds\n",
        o.entries, bytes / o.entries, o.threads, o.rounds);
    std::printf("raw SQLite, 1 writer, prepared, %zu rows a transaction:  %9.0f entries/s\n", kRawBatch, r);
    std::printf("audit log, %u threads, first push until stored:         %9.0f entries/s\n", o.threads, a);
    std::printf("  (pushes returned at %.0f entries/s)\n", median(pushed));
    // "met" requires the audit log to reach at least half the raw rate.
    std::printf("ratio audit log / raw SQLite: %.2f (target >= 0.50: %s)\n", a / r,
                a / r >= 0.5 ? "met" : "MISSED");
    std::printf("audit log >= 20000 entries/s: %s\n", a >= 20000 ? "met" : "MISSED");
    std::printf("audit log, every 4th push updating a known context:  %9.0f pushes/s (no reference)\n",
                median(merged));
    return 0;
}
