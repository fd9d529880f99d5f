// The audit log's SQLite store, and the host-internal C++ API that reads it (the runner's `zarn audit`
// command and the HTTP API). Not part of the plug-in interface.
//
// Tables: `entries` holds one row per context (the merged entry JSON, first and last push time in
// milliseconds since the epoch, source object id, category, and whether the entry carries the classifiers
// "note_ack" and "ACK-CONFIRM"); `history` holds every push as it was pushed, in push order;
// `pending_files` (made when first needed) how many entries of a pending file are stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host_api.hpp"
#include "zarn/common.h"
#include "zarn/json.h"

namespace zarn::audit {

// A database that cannot be opened, read or written; what() names the path and SQLite's reason.
class ZARN_HOST_API StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Called once per row with the row's JSON text (valid during the call).
using RowFn = std::function<void(std::string_view json)>;

// Entries, oldest first (by first push; later updates do not move an entry).
ZARN_HOST_API void read_entries(const std::string& path, const RowFn& row);
// Every push as pushed, in push order.
ZARN_HOST_API void read_history(const std::string& path, const RowFn& row);
// Entries an operator acknowledged (classifier "note_ack") that are not yet confirmed (no classifier
// "ACK-CONFIRM"), oldest first.
ZARN_HOST_API void read_unconfirmed(const std::string& path, const RowFn& row);

// Entries whose last push was at or after since_ms (milliseconds since the epoch), oldest first.
ZARN_HOST_API void read_entries_since(const std::string& path, int64_t since_ms, const RowFn& row);
// The entry of one context, or nullopt when there is none.
ZARN_HOST_API std::optional<std::string> read_entry(const std::string& path, std::string_view context);

// The same, collected. All of these throw StoreError.
ZARN_HOST_API std::vector<std::string> list_entries(const std::string& path);
ZARN_HOST_API std::vector<std::string> list_history(const std::string& path);
ZARN_HOST_API std::vector<std::string> list_unconfirmed(const std::string& path);

// Path of the audit log database: the one given to zarn_auditlog_open, else "<data_dir>/audit.db" (data_dir
// defaults to the current directory). Inside the host, call zarn_auditlog_flush() before reading it so that
// every push made so far is visible.
ZARN_HOST_API std::string log_path();

// The statements that create the tables and indexes (idempotent). The benchmark's raw reference uses them
// too.
ZARN_HOST_API const char* schema_sql();
// The pragmas every writing connection runs (WAL journal, synchronous NORMAL).
ZARN_HOST_API const char* writer_pragmas_sql();

// ---- used by the audit log itself ----

// What the tables index an entry by, read from its JSON. The texts point into the JSON value (or wherever the
// caller copied them) and are valid as long as it is.
struct Facts {
    std::string_view context;         // empty when the entry has none (such an entry cannot be stored)
    std::string_view source;          // "objid", else the first witness, else empty
    std::optional<int64_t> category;  // an integer "category", else none
    bool note_ack = false;            // classifier "note_ack" present
    bool ack_confirm = false;         // classifier "ACK-CONFIRM" present
};
ZARN_HOST_API Facts facts_of(const struct zarn_json* entry);

// Appends the compact JSON text of a value to out, members in their order (as jansson writes it, faster).
// False, with out unchanged, for a value nested implausibly deep.
bool append_json(const struct zarn_json* value, std::string& out);

// One push as the writer stores it; the texts belong to the caller of Store::write.
struct Push {
    Facts facts;
    std::string_view body;  // compact JSON text of the entry as pushed
    int64_t pushed_at_ms = 0;
};

// Where a batch read from the pending file ends: recorded with the batch, in its transaction, so that the
// file's entries are stored exactly once even when the process stops before the file is removed.
struct PendingMark {
    std::string_view id;  // the pending file's id
    size_t end = 0;       // entries of the file stored once the whole batch is
};

// An audit database opened for writing. Used by one thread at a time.
class Store {
  public:
    explicit Store(const std::string& path);  // creates the file and tables if needed; throws StoreError
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Stores the pushes in order, in one transaction; when that fails, one by one up to the first that fails,
    // so that the pushes behind it keep their order. Returns how many from the front are stored; below
    // batch.size(), last_error() says why. A transaction that fails leaves nothing behind, so the others
    // can be written again. With a mark, the progress through the pending file is recorded too.
    size_t write(std::span<const Push> batch, const PendingMark* mark = nullptr);

    // SQLite's text for the last failure (with its code).
    const std::string& last_error() const;

    // Entries of the pending file `id` already stored; nullopt when that cannot be read. The record stays
    // after the file is removed (a row per outage), so that a file put back is never stored twice.
    std::optional<size_t> pending_progress(std::string_view id);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::audit
