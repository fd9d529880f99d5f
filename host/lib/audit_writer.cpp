// The audit log's writer: the database first, then what waits in memory and in the pending file.
#include "audit_writer.hpp"

#include <algorithm>

#include "zarn/logger.h"

namespace zarn::audit {

namespace {

// Waiting entries held in memory before they go to the pending file, where they survive a crash.
constexpr size_t kMemoryEntries = 10000;
constexpr size_t kMemoryBytes = size_t{8} << 20;
// When the pending file cannot be written either, memory holds this much before pushes wait.
constexpr size_t kFullFactor = 8;
// Entries of the pending file stored in one transaction.
constexpr size_t kPendingChunk = 10000;
// Tries to store what waits: after 1 s, doubling up to 30 s while they keep failing.
constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kLastRetry{30};

}  // namespace

Writer::Writer(std::string path)
    : path_(std::move(path)), store_(std::make_unique<Store>(path_)), pending_(pending_path_for(path_)) {
    std::string error;
    std::optional<PendingFile::Summary> summary = pending_.inspect(error);
    if (!error.empty())
        throw StoreError("cannot take the pending audit entries '" + pending_.path() + "': " + error);
    if (!summary) return;
    pending_exists_ = true;
    pending_entries_ = summary->entries;
    pending_id_ = summary->id;
    if (pending_id_.empty()) {
        // Which of its entries an earlier try stored is recorded under the id: without it they all go in.
        zarn_log(LOG_WARNING, "Pending audit entries '%s' have no readable header; storing all of them",
                 pending_.path().c_str());
        pending_id_ = new_pending_id();
    }
    pending_done_ = store_->pending_progress(pending_id_);  // unknown on a failure: the retry asks again
    const size_t kept = pending_left();
    retry();
    if (kept > 0 && pending_left() == 0)
        zarn_log(LOG_NOTICE, "Stored %zu audit entries kept in '%s'", kept, pending_.path().c_str());
}

Writer::~Writer() = default;

bool Writer::full() const {
    return memory_.size() >= kFullFactor * kMemoryEntries || memory_.bytes() >= kFullFactor * kMemoryBytes;
}

size_t Writer::pending_left() const {
    if (!pending_exists_) return 0;
    return pending_entries_ - std::min(pending_entries_, pending_done_.value_or(0));
}

void Writer::write(const PushQueue& batch) {
    if (!waiting() && connect()) {
        batch.views(views_);
        const size_t stored = store_->write(views_);
        if (stored == batch.size()) return;
        memory_.add_from(batch, stored);
        failed(store_->last_error(), views_[stored].facts.context);
    } else {
        memory_.add_from(batch, 0);
    }
    if (!keep_failed_ && (memory_.size() >= kMemoryEntries || memory_.bytes() >= kMemoryBytes))
        keep_in_pending_file();
}

void Writer::retry() {
    const size_t before = memory_.size() + pending_left();
    if (pending_left() > 0 && !store_pending()) return;
    if (pending_exists_ && pending_left() == 0) {
        // Every entry of the file is stored: the file goes.
        std::string error;
        if (pending_.remove(error)) {
            pending_exists_ = false;
            pending_entries_ = 0;
            pending_done_.reset();
        } else {
            // Harmless: the database records that its entries are stored.
            zarn_log(LOG_WARNING, "Cannot remove '%s', whose audit entries are all stored: %s",
                     pending_.path().c_str(), error.c_str());
        }
    }
    if (!memory_.empty() && !store_memory()) {
        if (keep_failed_ || memory_.size() >= kMemoryEntries || memory_.bytes() >= kMemoryBytes)
            keep_in_pending_file();
        return;
    }
    if (before > 0 && retry_delay_.count() > 0)
        zarn_log(LOG_NOTICE, "Audit log '%s' stores again: %zu waiting entries stored", path_.c_str(),
                 before);
    retry_delay_ = std::chrono::seconds(0);
}

size_t Writer::finish() {
    if (waiting()) retry();
    if (!memory_.empty()) keep_in_pending_file();
    const size_t kept = pending_left(), lost = memory_.size();
    if (kept + lost == 0) return 0;
    if (lost == 0)
        zarn_log(LOG_ERROR,
                 "Audit log '%s': %zu entries are not stored; they are kept in '%s' and stored when the log "
                 "is opened again",
                 path_.c_str(), kept, pending_.path().c_str());
    else
        zarn_log(LOG_ERROR, "Audit log '%s': %zu entries are not stored: %zu kept in '%s', %zu lost",
                 path_.c_str(), kept + lost, kept, pending_.path().c_str(), lost);
    return kept + lost;
}

bool Writer::connect() {
    if (store_) return true;
    try {
        store_ = std::make_unique<Store>(path_);
        return true;
    } catch (const StoreError& e) {
        failed(e.what(), {});
        return false;
    }
}

bool Writer::store_pending() {
    if (!connect()) return false;
    if (!pending_done_) {
        pending_done_ = store_->pending_progress(pending_id_);
        if (!pending_done_) {
            failed(store_->last_error(), {});
            return false;
        }
    }
    bool stored_all = true;
    std::string error;
    const bool read = pending_.read(
        *pending_done_, kPendingChunk,
        [&](const PushQueue& chunk, size_t end) {
            chunk.views(views_);
            const PendingMark mark{pending_id_, end};
            const size_t stored = store_->write(views_, &mark);
            *pending_done_ += stored;
            if (stored == chunk.size()) return true;
            stored_all = false;
            failed(store_->last_error(), views_[stored].facts.context);
            return false;
        },
        error);
    if (!read) {
        zarn_log(LOG_ERROR, "Cannot read the pending audit entries '%s': %s", pending_.path().c_str(),
                 error.c_str());
        failed(error, {});
        return false;
    }
    // Entries that turned unreadable since the file was counted are not waiting any more.
    if (stored_all) pending_entries_ = std::min(pending_entries_, *pending_done_);
    return stored_all;
}

bool Writer::store_memory() {
    if (!connect()) return false;
    memory_.views(views_);
    const size_t stored = store_->write(views_);
    if (stored == memory_.size()) {
        memory_.clear();
        return true;
    }
    const std::string context(views_[stored].facts.context);
    memory_.drop_front(stored);
    failed(store_->last_error(), context);
    return false;
}

bool Writer::keep_in_pending_file() {
    if (memory_.empty()) return true;
    if (!pending_exists_) {
        pending_id_ = new_pending_id();
        pending_entries_ = 0;
        pending_done_ = 0;
    }
    memory_.views(views_);
    std::string error;
    if (!pending_.append(pending_id_, views_, error)) {
        zarn_log(LOG_ERROR, "Cannot keep %zu waiting audit entries in '%s': %s", memory_.size(),
                 pending_.path().c_str(), error.c_str());
        keep_failed_ = true;
        return false;
    }
    zarn_log(LOG_WARNING, "Kept %zu waiting audit entries in '%s' until '%s' takes them", memory_.size(),
             pending_.path().c_str(), path_.c_str());
    pending_exists_ = true;
    pending_entries_ += memory_.size();
    memory_.clear();
    keep_failed_ = false;
    return true;
}

void Writer::failed(std::string reason, std::string_view context) {
    // A connection that failed is opened afresh for the next try, so that a file made writable again or a
    // database put back in place is seen, and no half-done transaction is left behind.
    store_.reset();
    retry_delay_ = std::clamp(retry_delay_ * 2, kFirstRetry, kLastRetry);
    retry_at_ = Clock::now() + retry_delay_;
    const size_t waiting_entries = memory_.size() + pending_left();
    if (context.empty())
        zarn_log(LOG_ERROR, "Cannot store audit entries in '%s': %s; %zu waiting, next try in %lld s",
                 path_.c_str(), reason.c_str(), waiting_entries,
                 static_cast<long long>(retry_delay_.count()));
    else
        zarn_log(LOG_ERROR, "Cannot store audit entry '%.*s' in '%s': %s; %zu waiting, next try in %lld s",
                 static_cast<int>(context.size()), context.data(), path_.c_str(), reason.c_str(),
                 waiting_entries, static_cast<long long>(retry_delay_.count()));
}

}  // namespace zarn::audit
