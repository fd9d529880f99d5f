// Audit entries (reference-counted JSON records) and the audit log. A push is turned into text on the
// caller's thread and queued; one writer thread stores the queue in batches, one transaction each, and is the
// only place where pushes are merged into stored entries. What the database does not take waits, in push
// order, and is tried again (audit_writer.cpp).
#include <jansson.h>
#include <pthread.h>
#include <sys/time.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "audit_queue.hpp"
#include "audit_store.hpp"
#include "audit_writer.hpp"
#include "host_internal.hpp"
#include "zarn/ao2.h"
#include "zarn/audit.h"
#include "zarn/logger.h"
#include "zarn/memory.h"
#include "zarn/utils.h"

struct zarn_auditentry {
    json_t* body;  // the entry's JSON object, owned
    int kind;      // producer kind given to zarn_auditentry_alloc_internal; 0 for zarn_auditentry_alloc
};

namespace {

using zarn::audit::Facts;
using zarn::audit::PushQueue;
using zarn::audit::StoreError;
using zarn::audit::Writer;

// Entries are dumped at this debug level: the gateway dumps every entry it makes.
constexpr int kDumpLevel = 3;
// Pushers wait while this many pushes or bytes are queued, so a stalled disk cannot exhaust memory.
constexpr size_t kMaxPending = 50000;
constexpr size_t kMaxPendingBytes = size_t{64} << 20;

json_t* J(struct zarn_json* v) {
    return reinterpret_cast<json_t*>(v);
}

int64_t to_ms(const struct timeval& tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t now_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return to_ms(tv);
}

std::string dump(const json_t* v) {
    std::string out;
    zarn::audit::append_json(reinterpret_cast<const struct zarn_json*>(v), out);
    return out;
}

// Sets a member; the value is taken over (NULL, as from a failed constructor, fails).
bool set(json_t* object, const char* key, json_t* value) {
    return value && json_object_set_new(object, key, value) == 0;
}

// Sets a member whose key is known to be UTF-8; the value is taken over (NULL fails).
bool set_nocheck(json_t* object, const char* key, json_t* value) {
    return value && json_object_set_new_nocheck(object, key, value) == 0;
}

// The container member `key` of `object`: created when missing; NULL when it exists with another type.
json_t* container(json_t* object, const char* key, bool array) {
    json_t* v = json_object_get(object, key);
    if (!v && !set(object, key, array ? json_array() : json_object())) return nullptr;
    v = json_object_get(object, key);
    return (array ? json_is_array(v) : json_is_object(v)) ? v : nullptr;
}

// Gives the body the members every entry has: "v2": {"classifiers": {}}, "witness": [], "snapshots": [].
bool shape(json_t* body) {
    json_t* v2 = container(body, "v2", false);
    return v2 && container(v2, "classifiers", false) && container(body, "witness", true) &&
           container(body, "snapshots", true);
}

json_t* classifiers_of(zarn_auditentry* entry) {
    json_t* c = json_object_get(json_object_get(entry->body, "v2"), "classifiers");
    return json_is_object(c) ? c : nullptr;
}

// Appends objid to the array `key` unless it is there already.
int add_once(zarn_auditentry* entry, const char* key, const char* objid) {
    if (!entry || !objid || !*objid) return -1;
    json_t* list = json_object_get(entry->body, key);
    if (!json_is_array(list)) return -1;
    size_t i;
    json_t* value;
    json_array_foreach(list, i, value) {
        if (const char* text = json_string_value(value); text && std::strcmp(text, objid) == 0) return 0;
    }
    json_t* text = json_string(objid);  // NULL for text that is not UTF-8
    return text && json_array_append_new(list, text) == 0 ? 0 : -1;
}

std::string realm_for(const char* objid) {
    char* realm = zarn_get_realm(objid);
    if (!realm) realm = zarn_get_realm(nullptr);
    std::string out = realm ? realm : "";
    __zarn_free(realm, ZARN_POS);
    return out;
}

void destroy_entry(void* obj) {
    json_decref(static_cast<zarn_auditentry*>(obj)->body);
}

// Wraps a shaped body (taken over) into a new entry.
zarn_auditentry* wrap(json_t* body, int kind) {
    auto* entry = static_cast<zarn_auditentry*>(
        __ao2_alloc(sizeof(zarn_auditentry), destroy_entry, 0, "audit entry", ZARN_POS));
    if (!entry) {
        json_decref(body);
        return nullptr;
    }
    entry->body = body;
    entry->kind = kind;
    return entry;
}

// The process's audit log: the queue of pushes and the writer thread that stores them.
class AuditLog {
  public:
    int open(const char* path) {
        std::unique_lock lock(mutex_);
        if (state_ == State::shut_down) return -1;
        close_locked(lock);
        configured_ = path ? path : "";
        return open_locked() ? 0 : -1;
    }

    void close() {
        std::unique_lock lock(mutex_);
        close_locked(lock);
    }

    // A forked child has no writer thread: the log stays the parent's. Its mutex is held across the fork so
    // that the child gets it in a consistent state.
    void before_fork() { mutex_.lock(); }
    void after_fork_in_parent() { mutex_.unlock(); }
    void after_fork_in_child() {
        if (state_ == State::open || state_ == State::closing) {
            state_ = State::shut_down;  // the thread object is left alone: joining it would wait forever
            pending_.clear();
            handled_ = enqueued_;
        }
        unstored_ = 0;
        mutex_.unlock();
    }

    // At process exit: store what is queued; later pushes fail.
    void shut_down() {
        std::unique_lock lock(mutex_);
        close_locked(lock);
        state_ = State::shut_down;
    }

    // Waits until every push so far is handled, after the writer has tried once more to store what waits.
    void flush() {
        std::unique_lock lock(mutex_);
        const uint64_t target = enqueued_;
        const bool writing = state_ == State::open;
        const uint64_t ticket = writing ? ++flush_asked_ : 0;
        if (writing) wake_writer_.notify_one();
        changed_.wait(lock, [&] {
            const bool writer_gone = state_ != State::open && state_ != State::closing;
            return handled_ >= target && (!writing || flush_done_ >= ticket || writer_gone);
        });
    }

    size_t unstored() {
        std::lock_guard lock(mutex_);
        return unstored_;
    }

    zarn::host::AuditWriterProgress progress() {
        std::lock_guard lock(mutex_);
        return {enqueued_ - handled_, rounds_};
    }

    // Queues a push; the texts are copied.
    int push(const Facts& facts, std::string_view body) {
        std::unique_lock lock(mutex_);
        for (;;) {
            switch (state_) {
                case State::shut_down:
                case State::failed:
                    return -1;
                case State::closing:
                    changed_.wait(lock);
                    break;
                case State::closed:
                    open_locked();
                    break;
                case State::open:
                    if (pending_.size() >= kMaxPending || pending_.bytes() >= kMaxPendingBytes) {
                        changed_.wait(lock);
                        break;
                    }
                    // The time is read under the lock so that times follow the push order.
                    pending_.add(facts, body, now_ms());
                    ++enqueued_;
                    if (pending_.size() == 1) wake_writer_.notify_one();
                    return 0;
            }
        }
    }

    std::string path() {
        std::lock_guard lock(mutex_);
        return state_ == State::open || state_ == State::closing ? open_path_ : resolve_path();
    }

  private:
    enum class State { closed, open, closing, failed, shut_down };

    std::string resolve_path() const {
        if (!configured_.empty()) return configured_;
        const char* dir = zarn_host_get("data_dir");
        return (std::filesystem::path(dir && *dir ? dir : ".") / "audit.db").string();
    }

    // From closed (or failed) to open, or to failed with the reason logged.
    bool open_locked() {
        std::string path = resolve_path();
        std::error_code ec;
        if (auto dir = std::filesystem::path(path).parent_path(); !dir.empty())
            std::filesystem::create_directories(dir, ec);  // a failure shows when SQLite opens the file
        try {
            // Opening stores what an earlier run left waiting, before any new push.
            auto writer = std::make_unique<Writer>(path);
            writer_ = std::thread(&AuditLog::write_loop, this, std::move(writer));
        } catch (const StoreError& e) {
            zarn_log(LOG_ERROR, "Audit log: %s", e.what());
            state_ = State::failed;
            return false;
        } catch (const std::exception& e) {
            zarn_log(LOG_ERROR, "Cannot open the audit log '%s': %s", path.c_str(), e.what());
            state_ = State::failed;
            return false;
        }
        open_path_ = path;
        state_ = State::open;
        unstored_ = 0;
        return true;
    }

    // Stops the writer after it has stored every queued push. The lock is released while waiting for it.
    void close_locked(std::unique_lock<std::mutex>& lock) {
        changed_.wait(lock, [&] { return state_ != State::closing; });
        if (state_ == State::failed) state_ = State::closed;
        if (state_ != State::open) return;
        state_ = State::closing;
        stop_writer_ = true;
        wake_writer_.notify_one();
        changed_.notify_all();  // pushers waiting for room wait for the close instead
        std::thread writer = std::move(writer_);
        lock.unlock();
        writer.join();
        lock.lock();
        stop_writer_ = false;
        state_ = State::closed;
        changed_.notify_all();
    }

    void write_loop(std::unique_ptr<Writer> writer) {
        PushQueue batch;
        for (;;) {
            uint64_t ticket;
            bool stopping, flush_asked;
            {
                std::unique_lock lock(mutex_);
                auto ready = [&] {
                    return stop_writer_ || flush_asked_ != flush_done_ ||
                           (!pending_.empty() && !writer->full());
                };
                if (writer->waiting())
                    wake_writer_.wait_until(lock, writer->retry_at(), ready);
                else
                    wake_writer_.wait(lock, ready);
                ticket = flush_asked_;
                flush_asked = ticket != flush_done_;
                stopping = stop_writer_;
                // A writer too full to take more leaves the pushes queued (pushers then wait), except at the
                // close, which takes everything.
                if (stopping || !writer->full()) std::swap(batch, pending_);
            }
            changed_.notify_all();  // room in the queue
            try {
                if (!batch.empty()) writer->write(batch);
                if (stopping) {
                    const size_t left = writer->finish();
                    std::lock_guard lock(mutex_);
                    unstored_ = left;
                } else if (writer->waiting() && (flush_asked || Writer::Clock::now() >= writer->retry_at())) {
                    writer->retry();
                }
            } catch (const std::exception& e) {
                // Out of memory: nothing sensible is left but to say what is lost.
                zarn_log(LOG_ERROR, "Cannot store %zu audit entries: %s", batch.size(), e.what());
            }
            {
                std::lock_guard lock(mutex_);
                handled_ += batch.size();
                flush_done_ = ticket;
                ++rounds_;
            }
            changed_.notify_all();
            batch.clear();
            if (stopping) return;
        }
    }

    std::mutex mutex_;                     // guards every member below
    std::condition_variable wake_writer_;  // pushes queued, or the writer is to stop
    std::condition_variable changed_;      // room in the queue, a batch handled, or the state changed
    State state_ = State::closed;
    std::string configured_;  // the path given to zarn_auditlog_open; empty: the default path
    std::string open_path_;   // the path of the open database
    PushQueue pending_;
    uint64_t enqueued_ = 0;     // pushes queued so far
    uint64_t handled_ = 0;      // pushes the writer has stored, or keeps to store later
    uint64_t flush_asked_ = 0;  // flushes asked for so far
    uint64_t flush_done_ = 0;   // flushes the writer has answered (it tried again to store what waits)
    size_t unstored_ = 0;       // entries the last close could not store
    uint64_t rounds_ = 0;       // rounds of the writer's loop so far (its sign of life)
    bool stop_writer_ = false;
    std::thread writer_;
};

// Never destroyed: device threads may still push while the process exits. What is queued at exit is stored by
// the exit handler.
AuditLog& audit_log() {
    static AuditLog* log = [] {
        auto* created = new AuditLog;
        std::atexit([] { audit_log().shut_down(); });
        pthread_atfork([] { audit_log().before_fork(); }, [] { audit_log().after_fork_in_parent(); },
                       [] { audit_log().after_fork_in_child(); });
        return created;
    }();
    return *log;
}

}  // namespace

std::string zarn::audit::log_path() {
    return audit_log().path();
}

zarn::host::AuditWriterProgress zarn::host::audit_writer_progress() {
    return audit_log().progress();
}

size_t zarn::host::audit_entries_unstored() {
    return audit_log().unstored();
}

extern "C" {

ZARN_API struct zarn_auditentry* zarn_auditentry_alloc(const char* objid, int category, const char* context,
                                                       const struct timeval* time) {
    if (!objid || !context) {
        zarn_log(LOG_ERROR, "Audit entry needs an object id and a context");
        return nullptr;
    }
    struct timeval now;
    if (!time) {
        gettimeofday(&now, nullptr);
        time = &now;
    }
    // Every gateway event makes an entry: the body is built directly in its final shape. Keys, the time
    // texts and the second copy of objid (already checked as UTF-8) skip jansson's UTF-8 check.
    char ms[24];
    const auto ms_length = static_cast<size_t>(std::to_chars(ms, ms + sizeof ms, to_ms(*time)).ptr - ms);
    const std::string realm = realm_for(objid);
    json_t* body = json_object();
    json_t* objid_text = body ? json_string(objid) : nullptr;
    json_t* v2 = json_object();
    json_t* witness = json_array();
    bool ok =
        body && objid_text && set_nocheck(body, "objid", objid_text) &&
        set_nocheck(body, "category", json_integer(category)) &&
        set_nocheck(body, "context", json_string(context)) &&
        set_nocheck(body, "created", json_stringn_nocheck(ms, ms_length)) &&
        set_nocheck(body, "inited_at", json_stringn_nocheck(ms, ms_length)) &&
        set_nocheck(body, "realm", json_string(realm.c_str())) && v2 &&
        set_nocheck(v2, "classifiers", json_object()) && set_nocheck(body, "v2", json_incref(v2)) &&
        witness && json_array_append_new(witness, json_string_nocheck(json_string_value(objid_text))) == 0 &&
        set_nocheck(body, "witness", json_incref(witness)) && set_nocheck(body, "snapshots", json_array());
    json_decref(v2);
    json_decref(witness);
    if (!ok) {
        zarn_log(LOG_ERROR, "Cannot make an audit entry for '%s' (context '%s')", objid, context);
        json_decref(body);
        return nullptr;
    }
    return wrap(body, 0);
}

ZARN_API struct zarn_auditentry* zarn_auditentry_alloc_internal(int kind, struct zarn_json* body) {
    json_t* b = J(body);
    if (!json_is_object(b) || !shape(b)) {
        zarn_log(LOG_ERROR, "Audit entry body is not an entry object");
        json_decref(b);
        return nullptr;
    }
    // A producer's own body names its source as the first witness.
    if (!json_object_get(b, "objid")) {
        if (json_t* first = json_array_get(json_object_get(b, "witness"), 0); json_is_string(first))
            json_object_set(b, "objid", first);
    }
    return wrap(b, kind);
}

ZARN_API int zarn_auditentry_add_classifier2(struct zarn_auditentry* entry, const char* name,
                                             const char* value) {
    if (!entry || !name || !*name || !value) return -1;
    json_t* classifiers = classifiers_of(entry);
    if (!classifiers) return -1;
    json_error_t error;
    json_t* parsed = json_loads(value, JSON_REJECT_DUPLICATES, &error);
    if (!json_is_object(parsed)) {
        zarn_log(LOG_ERROR, "Classifier '%s' is not a JSON object: %s", name, value);
        json_decref(parsed);
        return -1;
    }
    return json_object_set_new(classifiers, name, parsed) == 0 ? 0 : -1;
}

ZARN_API int zarn_auditentry_add_witness(struct zarn_auditentry* entry, const char* objid) {
    return add_once(entry, "witness", objid);
}

ZARN_API int zarn_auditentry_add_snapshot(struct zarn_auditentry* entry, const char* objid) {
    return add_once(entry, "snapshots", objid);
}

ZARN_API struct zarn_json* zarn_auditentry_json(struct zarn_auditentry* entry) {
    return entry ? reinterpret_cast<struct zarn_json*>(entry->body) : nullptr;
}

ZARN_API void zarn_auditentry_dump(struct zarn_auditentry* entry) {
    if (!entry || !zarn_debug_enabled(kDumpLevel, "audit", __FILE__)) return;
    zarn_log(LOG_DEBUG, "Audit entry (kind %d): %s", entry->kind, dump(entry->body).c_str());
}

ZARN_API int zarn_auditlog_push(struct zarn_auditentry* entry) {
    if (!entry) return -1;
    try {
        Facts facts = zarn::audit::facts_of(reinterpret_cast<struct zarn_json*>(entry->body));
        if (facts.context.empty()) {
            zarn_log(LOG_ERROR, "Audit entry without a context cannot be stored");
            return -1;
        }
        // Each pushing thread keeps its text buffer, so turning entries into text rarely allocates.
        thread_local std::string text;
        text.clear();
        if (!zarn::audit::append_json(reinterpret_cast<struct zarn_json*>(entry->body), text)) {
            zarn_log(LOG_ERROR, "Audit entry '%.*s' cannot be written as text",
                     static_cast<int>(facts.context.size()), facts.context.data());
            return -1;
        }
        return audit_log().push(facts, text);
    } catch (const std::exception& e) {
        zarn_log(LOG_ERROR, "Cannot push audit entry: %s", e.what());
        return -1;
    }
}

ZARN_API int zarn_auditlog_open(const char* path) {
    try {
        return audit_log().open(path);
    } catch (const std::exception& e) {
        zarn_log(LOG_ERROR, "Audit log: %s", e.what());
        return -1;
    }
}

ZARN_API void zarn_auditlog_close(void) {
    audit_log().close();
}

ZARN_API void zarn_auditlog_flush(void) {
    audit_log().flush();
}

}  // extern "C"
