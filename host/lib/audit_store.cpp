// The audit log's SQLite store: schema, merging of pushes into entries, batched writes and the read API.
#include "audit_store.hpp"

#include <jansson.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zarn/cxx/json_text.hpp"
#include "zarn/logger.h"
#include "zarn/utils.h"

namespace zarn::audit {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS entries (
    id INTEGER PRIMARY KEY,
    context TEXT NOT NULL UNIQUE,
    source TEXT NOT NULL,
    category INTEGER,
    first_push INTEGER NOT NULL,
    last_push INTEGER NOT NULL,
    note_ack INTEGER NOT NULL DEFAULT 0,
    ack_confirm INTEGER NOT NULL DEFAULT 0,
    body TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS entries_unconfirmed ON entries (id) WHERE note_ack = 1 AND ack_confirm = 0;
CREATE TABLE IF NOT EXISTS history (
    id INTEGER PRIMARY KEY,
    context TEXT NOT NULL,
    pushed_at INTEGER NOT NULL,
    body TEXT NOT NULL
);
)sql";

// WAL lets readers (the runner's list command, the HTTP API) work beside the writer. With synchronous NORMAL
// a commit does not wait for the disk; a power cut may lose the last commits but never corrupts the database.
constexpr const char* kWriterPragmas = "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";
constexpr int kBusyTimeoutMs = 5000;

// Progress through pending files. Made on first use, so that a database that cannot be written still opens
// (and says why at the first write).
constexpr const char* kPendingSchema =
    "CREATE TABLE IF NOT EXISTS pending_files (id TEXT PRIMARY KEY, stored INTEGER NOT NULL)";

// ---- JSON helpers (a zarn_json is a json_t) ----

struct JsonDeleter {
    void operator()(json_t* v) const { json_decref(v); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

// Entries nest three levels deep; anything far deeper is a mistake (or a value that contains itself).
constexpr int kMaxDepth = 64;

using zarn::cxx::append_json_string;

bool append_value(const json_t* v, std::string& out, int depth) {
    if (depth > kMaxDepth) return false;
    switch (json_typeof(v)) {
        case JSON_OBJECT: {
            out.push_back('{');
            const char* key;
            json_t* member;
            bool first = true;
            json_object_foreach(const_cast<json_t*>(v), key, member) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, key);
                out.push_back(':');
                if (!append_value(member, out, depth + 1)) return false;
            }
            out.push_back('}');
            return true;
        }
        case JSON_ARRAY: {
            out.push_back('[');
            for (size_t i = 0; i < json_array_size(v); ++i) {
                if (i) out.push_back(',');
                if (!append_value(json_array_get(v, i), out, depth + 1)) return false;
            }
            out.push_back(']');
            return true;
        }
        case JSON_STRING:
            append_json_string(out, {json_string_value(v), json_string_length(v)});
            return true;
        case JSON_INTEGER: {
            char digits[24];
            auto end = std::to_chars(digits, digits + sizeof digits, json_integer_value(v)).ptr;
            out.append(digits, end);
            return true;
        }
        case JSON_REAL: {  // rare in entries: jansson's own form
            char text[64];
            size_t n = json_dumpb(v, text, sizeof text, JSON_ENCODE_ANY | JSON_COMPACT);
            if (n == 0 || n > sizeof text) return false;
            out.append(text, n);
            return true;
        }
        case JSON_TRUE:
            out += "true";
            return true;
        case JSON_FALSE:
            out += "false";
            return true;
        case JSON_NULL:
            out += "null";
            return true;
    }
    return false;
}

std::string dump(const json_t* v) {
    std::string out;
    return append_value(v, out, 0) ? out : std::string();
}

JsonPtr load(std::string_view text) {
    return JsonPtr(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, nullptr));
}

const json_t* classifiers_of(const json_t* entry) {
    return json_object_get(json_object_get(entry, "v2"), "classifiers");
}

// Appends the elements of `pushed` that `stored` lacks, in their order.
void unite(json_t* stored, const json_t* pushed) {
    size_t count = json_array_size(stored);
    size_t i;
    json_t* value;
    json_array_foreach(pushed, i, value) {
        bool known = false;
        for (size_t k = 0; k < count && !known; ++k) known = json_equal(json_array_get(stored, k), value);
        if (!known) json_array_append(stored, value);
    }
}

const char* note_text(const json_t* note_ack) {
    return json_string_value(json_object_get(json_object_get(note_ack, "attrs"), "text"));
}

// Classifiers are replaced by name, except that an acknowledgement without a note keeps the note of an
// earlier one (two operators acknowledging at once, one with a note: the note stays).
void merge_classifiers(json_t* stored, json_t* pushed) {
    const json_t* old_ack = json_object_get(stored, "note_ack");
    const json_t* new_ack = json_object_get(pushed, "note_ack");
    if (old_ack && new_ack && note_text(old_ack) && !note_text(new_ack)) {
        JsonPtr kept(json_copy(pushed));
        json_object_del(kept.get(), "note_ack");
        json_object_update(stored, kept.get());
        return;
    }
    json_object_update(stored, pushed);
}

void merge_v2(json_t* stored, json_t* pushed) {
    const char* key;
    json_t* value;
    json_object_foreach(pushed, key, value) {
        json_t* old = json_object_get(stored, key);
        if (std::strcmp(key, "classifiers") == 0 && json_is_object(old) && json_is_object(value))
            merge_classifiers(old, value);
        else
            json_object_set(stored, key, value);
    }
}

void merge_into(json_t* stored, json_t* pushed) {
    const char* key;
    json_t* value;
    json_object_foreach(pushed, key, value) {
        json_t* old = json_object_get(stored, key);
        bool is_list = std::strcmp(key, "witness") == 0 || std::strcmp(key, "snapshots") == 0;
        if (std::strcmp(key, "v2") == 0 && json_is_object(old) && json_is_object(value))
            merge_v2(old, value);
        else if (is_list && json_is_array(old) && json_is_array(value))
            unite(old, value);
        else
            json_object_set(stored, key, value);
    }
}

// ---- SQLite helpers ----

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

[[noreturn]] void fail(sqlite3* db, const std::string& path, const char* what) {
    throw StoreError(std::string(what) + " '" + path + "': " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

DbPtr open_db(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    DbPtr db(raw);
    if (rc != SQLITE_OK) fail(db.get(), path, "cannot open");
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    return db;
}

StmtPtr prepare(sqlite3* db, const std::string& path, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK)
        fail(db, path, "cannot prepare a statement");
    return StmtPtr(raw);
}

void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void bind_category(sqlite3_stmt* s, int index, const std::optional<int64_t>& category) {
    if (category)
        sqlite3_bind_int64(s, index, *category);
    else
        sqlite3_bind_null(s, index);
}

std::string_view column_text(sqlite3_stmt* s, int index) {
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
    return text ? std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(s, index)))
                : std::string_view();
}

// Runs a query with its parameters bound by `bind` and hands each row's first column to `row`.
void read_rows(const std::string& path, const char* sql, const RowFn& row,
               const std::function<void(sqlite3_stmt*)>& bind = nullptr) {
    DbPtr db = open_db(path, SQLITE_OPEN_READONLY);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr) != SQLITE_OK)
        fail(db.get(), path, "cannot read");
    StmtPtr stmt(raw);
    if (bind) bind(stmt.get());
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) row(column_text(stmt.get(), 0));
    if (rc != SQLITE_DONE) fail(db.get(), path, "cannot read");
}

std::vector<std::string> collect(void (*reader)(const std::string&, const RowFn&), const std::string& path) {
    std::vector<std::string> rows;
    reader(path, [&rows](std::string_view json) { rows.emplace_back(json); });
    return rows;
}

}  // namespace

// ---- JSON text ----

bool append_json(const struct zarn_json* value, std::string& out) {
    size_t size = out.size();
    if (value && append_value(reinterpret_cast<const json_t*>(value), out, 0)) return true;
    out.resize(size);
    return false;
}

// ---- facts and merging ----

namespace {

std::string_view text_of(const json_t* string) {
    const char* text = json_string_value(string);
    return text ? std::string_view(text, json_string_length(string)) : std::string_view();
}

// The stored entry with the push merged in; a stored text that does not parse is replaced by the push. NULL
// when the push itself is not an object.
JsonPtr merged_entry(std::string_view stored, std::string_view pushed, std::string_view context) {
    JsonPtr update = load(pushed);
    if (!json_is_object(update.get())) return nullptr;
    JsonPtr merged = load(stored);
    if (!json_is_object(merged.get())) {
        zarn_log(LOG_WARNING, "Stored audit entry '%.*s' is not readable JSON; replacing it",
                 static_cast<int>(context.size()), context.data());
        return update;
    }
    merge_into(merged.get(), update.get());
    return merged;
}

}  // namespace

Facts facts_of(const struct zarn_json* entry) {
    auto* e = reinterpret_cast<const json_t*>(entry);
    Facts f;
    f.context = text_of(json_object_get(e, "context"));
    const json_t* source = json_object_get(e, "objid");
    f.source = text_of(json_is_string(source) ? source : json_array_get(json_object_get(e, "witness"), 0));
    if (const json_t* category = json_object_get(e, "category"); json_is_integer(category))
        f.category = json_integer_value(category);
    const json_t* classifiers = classifiers_of(e);
    f.note_ack = json_object_get(classifiers, "note_ack") != nullptr;
    f.ack_confirm = json_object_get(classifiers, "ACK-CONFIRM") != nullptr;
    return f;
}

// ---- the writer's store ----

struct Store::Impl {
    std::string path;
    std::string last_error;
    DbPtr db;
    StmtPtr begin, commit, rollback;
    StmtPtr insert_history, insert_entry, select_entry, update_entry;

    explicit Impl(const std::string& p) : path(p) {
        db = open_db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
        if (sqlite3_exec(db.get(), kWriterPragmas, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(db.get(), path, "cannot set up");
        check_wal();
        if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(db.get(), path, "cannot create the tables");
        begin = prepare(db.get(), path, "BEGIN IMMEDIATE");
        commit = prepare(db.get(), path, "COMMIT");
        rollback = prepare(db.get(), path, "ROLLBACK");
        insert_history =
            prepare(db.get(), path, "INSERT INTO history (context, pushed_at, body) VALUES (?1, ?2, ?3)");
        insert_entry =
            prepare(db.get(), path,
                    "INSERT INTO entries (context, source, category, first_push, last_push, note_ack, "
                    "ack_confirm, body) VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?6, ?7) "
                    "ON CONFLICT (context) DO NOTHING");
        select_entry = prepare(db.get(), path, "SELECT body FROM entries WHERE context = ?1");
        update_entry =
            prepare(db.get(), path,
                    "UPDATE entries SET source = ?2, category = ?3, last_push = ?4, note_ack = ?5, "
                    "ack_confirm = ?6, body = ?7 WHERE context = ?1");
    }

    // Some file systems cannot hold a WAL; the log still works, with readers waiting for the writer.
    void check_wal() {
        StmtPtr mode = prepare(db.get(), path, "PRAGMA journal_mode");
        if (sqlite3_step(mode.get()) != SQLITE_ROW) fail(db.get(), path, "cannot read the journal mode");
        if (column_text(mode.get(), 0) != "wal")
            zarn_log(LOG_WARNING, "Audit log '%s' runs without WAL (journal mode %s)", path.c_str(),
                     std::string(column_text(mode.get(), 0)).c_str());
    }

    // Keeps SQLite's reason for a failed call (read before anything else runs on the connection).
    void note_error(int rc) {
        const int code = sqlite3_extended_errcode(db.get());
        const char* text = code != SQLITE_OK ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
        last_error =
            std::string(text) + " (SQLite code " + std::to_string(code != SQLITE_OK ? code : rc) + ")";
    }

    // Runs a statement to its end; false on an error, with its reason kept.
    bool run(sqlite3_stmt* s) {
        int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) note_error(rc);
        sqlite3_reset(s);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }

    // Ends a failed transaction; its own failure (no transaction left to end) does not replace the reason.
    void roll_back() {
        sqlite3_step(rollback.get());
        sqlite3_reset(rollback.get());
    }

    bool store(const Push& p) {
        const Facts& f = p.facts;
        sqlite3_stmt* h = insert_history.get();
        bind_text(h, 1, f.context);
        sqlite3_bind_int64(h, 2, p.pushed_at_ms);
        bind_text(h, 3, p.body);
        if (!run(h)) return false;

        sqlite3_stmt* e = insert_entry.get();
        bind_text(e, 1, f.context);
        bind_text(e, 2, f.source);
        bind_category(e, 3, f.category);
        sqlite3_bind_int64(e, 4, p.pushed_at_ms);
        sqlite3_bind_int(e, 5, f.note_ack);
        sqlite3_bind_int(e, 6, f.ack_confirm);
        bind_text(e, 7, p.body);
        if (!run(e)) return false;
        return sqlite3_changes(db.get()) == 1 || update(p);
    }

    // The context is known: merge the push into the stored entry.
    bool update(const Push& p) {
        sqlite3_stmt* s = select_entry.get();
        bind_text(s, 1, p.facts.context);
        if (int rc = sqlite3_step(s); rc != SQLITE_ROW) {
            if (rc == SQLITE_DONE)
                last_error = "the entry vanished while it was updated";
            else
                note_error(rc);
            sqlite3_reset(s);
            return false;
        }
        JsonPtr merged = merged_entry(column_text(s, 0), p.body, p.facts.context);
        sqlite3_reset(s);
        if (!merged) {
            last_error = "the pushed entry is not a JSON object";
            return false;
        }
        Facts facts = facts_of(reinterpret_cast<const struct zarn_json*>(merged.get()));
        std::string text = dump(merged.get());

        sqlite3_stmt* u = update_entry.get();
        bind_text(u, 1, p.facts.context);
        bind_text(u, 2, facts.source);
        bind_category(u, 3, facts.category);
        sqlite3_bind_int64(u, 4, p.pushed_at_ms);
        sqlite3_bind_int(u, 5, facts.note_ack);
        sqlite3_bind_int(u, 6, facts.ack_confirm);
        bind_text(u, 7, text);
        return run(u);
    }

    // Runs one statement made for the occasion (the rare ones about pending files).
    bool exec(const char* sql, std::string_view text, std::optional<int64_t> number) {
        sqlite3_stmt* raw = nullptr;
        int rc = sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr);
        StmtPtr stmt(raw);
        if (rc != SQLITE_OK) {
            note_error(rc);
            return false;
        }
        if (sqlite3_bind_parameter_count(stmt.get()) > 0) bind_text(stmt.get(), 1, text);
        if (number) sqlite3_bind_int64(stmt.get(), 2, *number);
        return run(stmt.get());
    }

    // The number in the first column of a one-row query with text ?1; nullopt on an error.
    std::optional<int64_t> query_number(const char* sql, std::string_view text) {
        sqlite3_stmt* raw = nullptr;
        int rc = sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr);
        StmtPtr stmt(raw);
        if (rc != SQLITE_OK) {
            note_error(rc);
            return std::nullopt;
        }
        if (sqlite3_bind_parameter_count(stmt.get()) > 0) bind_text(stmt.get(), 1, text);
        rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_ROW) {
            note_error(rc);
            return std::nullopt;
        }
        return sqlite3_column_int64(stmt.get(), 0);
    }

    bool mark_progress(const PendingMark& mark) {
        return exec(kPendingSchema, {}, std::nullopt) &&
               exec(
                   "INSERT INTO pending_files (id, stored) VALUES (?1, ?2) "
                   "ON CONFLICT (id) DO UPDATE SET stored = excluded.stored",
                   mark.id, static_cast<int64_t>(mark.end));
    }

    bool store_all(std::span<const Push> batch, const PendingMark* mark) {
        if (!run(begin.get())) return false;
        bool ok = true;
        for (const Push& p : batch) {
            ok = store(p);
            if (!ok) break;
        }
        if (ok && mark) ok = mark_progress(*mark);
        if (ok && run(commit.get())) return true;
        roll_back();
        return false;
    }
};

Store::Store(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}
Store::~Store() = default;

size_t Store::write(std::span<const Push> batch, const PendingMark* mark) {
    if (batch.empty() || impl_->store_all(batch, mark)) return batch.size();
    // One by one: what stores goes in; the first that fails keeps itself and everything behind it back.
    for (size_t i = 0; i < batch.size(); ++i) {
        PendingMark one;
        if (mark) one = {mark->id, mark->end - (batch.size() - i - 1)};
        if (!impl_->store_all(batch.subspan(i, 1), mark ? &one : nullptr)) return i;
    }
    return batch.size();
}

const std::string& Store::last_error() const {
    return impl_->last_error;
}

std::optional<size_t> Store::pending_progress(std::string_view id) {
    // Without the table nothing of any pending file is stored yet.
    auto table = impl_->query_number(
        "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'pending_files'", {});
    if (!table || *table == 0) return table ? std::optional<size_t>(0) : std::nullopt;
    auto stored = impl_->query_number("SELECT coalesce(max(stored), 0) FROM pending_files WHERE id = ?1", id);
    if (!stored) return std::nullopt;
    return static_cast<size_t>(std::max<int64_t>(0, *stored));
}

// ---- reading ----

void read_entries(const std::string& path, const RowFn& row) {
    read_rows(path, "SELECT body FROM entries ORDER BY id", row);
}

void read_history(const std::string& path, const RowFn& row) {
    read_rows(path, "SELECT body FROM history ORDER BY id", row);
}

void read_unconfirmed(const std::string& path, const RowFn& row) {
    read_rows(path, "SELECT body FROM entries WHERE note_ack = 1 AND ack_confirm = 0 ORDER BY id", row);
}

void read_entries_since(const std::string& path, int64_t since_ms, const RowFn& row) {
    read_rows(path, "SELECT body FROM entries WHERE last_push >= ?1 ORDER BY id", row,
              [since_ms](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, since_ms); });
}

std::optional<std::string> read_entry(const std::string& path, std::string_view context) {
    std::optional<std::string> out;
    read_rows(
        path, "SELECT body FROM entries WHERE context = ?1", [&out](std::string_view json) { out = json; },
        [context](sqlite3_stmt* s) { bind_text(s, 1, context); });
    return out;
}

std::vector<std::string> list_entries(const std::string& path) {
    return collect(read_entries, path);
}
std::vector<std::string> list_history(const std::string& path) {
    return collect(read_history, path);
}
std::vector<std::string> list_unconfirmed(const std::string& path) {
    return collect(read_unconfirmed, path);
}

const char* schema_sql() {
    return kSchema;
}
const char* writer_pragmas_sql() {
    return kWriterPragmas;
}

}  // namespace zarn::audit
