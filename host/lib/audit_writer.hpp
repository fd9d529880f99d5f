// The audit log's writer: stores pushes in the database, in push order. What the database does not take (a
// full disk, a read-only or damaged file) is kept, in memory and then in the pending file beside the
// database, and stored again later, still in push order and exactly once. Used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit_journal.hpp"
#include "audit_queue.hpp"
#include "audit_store.hpp"

namespace zarn::audit {

class Writer {
  public:
    using Clock = std::chrono::steady_clock;

    // Opens the database and stores what the pending file holds before anything else. Throws StoreError
    // when the database cannot be opened or the pending file cannot be read.
    explicit Writer(std::string path);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Stores new pushes; behind what is waiting, they wait too.
    void write(const PushQueue& batch);

    // Something waits to be stored.
    bool waiting() const { return !memory_.empty() || pending_left() > 0; }
    // So much waits in memory (the pending file cannot be written either) that new pushes must wait.
    bool full() const;
    // When the next try to store what waits is due.
    Clock::time_point retry_at() const { return retry_at_; }
    // Tries now to store what waits: the pending file's entries first, then the ones in memory.
    void retry();

    // At close: a last try, then what still waits goes to the pending file. Returns how many entries are not
    // stored (kept in the pending file, or lost when it cannot be written), and logs them as an ERROR.
    size_t finish();

  private:
    size_t pending_left() const;
    bool connect();
    bool store_pending();
    bool store_memory();
    bool keep_in_pending_file();
    // Logs a failed try (reason taken by value: it may be the text of the connection this drops).
    void failed(std::string reason, std::string_view context);

    std::string path_;
    std::unique_ptr<Store> store_;  // null after a failure: opened afresh for the next try
    PendingFile pending_;
    bool pending_exists_ = false;
    std::string pending_id_;
    size_t pending_entries_ = 0;          // readable entries in the pending file
    std::optional<size_t> pending_done_;  // of those, stored (as the database records it); unknown: none
    PushQueue memory_;                    // waiting entries newer than the pending file's
    bool keep_failed_ = false;            // the last write to the pending file failed
    std::chrono::seconds retry_delay_{0};
    Clock::time_point retry_at_{};
    std::vector<Push> views_;
};

}  // namespace zarn::audit
