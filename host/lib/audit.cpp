// Audit entries (reference-counted JSON records) and the audit log. A push is turned into text on the
// caller's thread and queued; one writer thread stores the queue in batches, one transaction each, and is the
// only place where pushes are merged into stored entries.
#include <jansson.h>
#include <pthread.h>
#include <sys/time.h>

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

#include "audit_store.hpp"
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
using zarn::audit::Push;
using zarn::audit::Store;
using zarn::audit::StoreError;

// Entries are dumped at this debug level: the gateway dumps every entry it makes.
constexpr int kDumpLevel = 3;
// Pushers wait while this many pushes or bytes are queued, so a stalled disk cannot exhaust memory.
constexpr size_t kMaxPending = 50000;
constexpr size_t kMaxPendingBytes = size_t{64} << 20;
// A queue buffer that grew past this during a burst is given back once it is empty.
constexpr size_t kKeepBytes = size_t{4} << 20;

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

// Pushes waiting for the writer, their texts back to back in one buffer: once the buffers have grown,
// queueing a push allocates nothing. The writer swaps the whole queue with its own emptied one.
class PushQueue {
  public:
    void add(const Facts& f, std::string_view body, int64_t pushed_at_ms) {
        items_.push_back({bytes_.size(), f.context.size(), f.source.size(), body.size(), f.category,
                          f.note_ack, f.ack_confirm, pushed_at_ms});
        bytes_.append(f.context).append(f.source).append(body);
    }
    size_t size() const { return items_.size(); }
    size_t bytes() const { return bytes_.size(); }
    bool empty() const { return items_.empty(); }

    // The queued pushes, as views into this queue.
    void views(std::vector<Push>& out) const {
        out.clear();
        out.reserve(items_.size());
        std::string_view all(bytes_);
        for (const Item& i : items_) {
            Push p;
            p.facts.context = all.substr(i.offset, i.context_size);
            p.facts.source = all.substr(i.offset + i.context_size, i.source_size);
            p.facts.category = i.category;
            p.facts.note_ack = i.note_ack;
            p.facts.ack_confirm = i.ack_confirm;
            p.body = all.substr(i.offset + i.context_size + i.source_size, i.body_size);
            p.pushed_at_ms = i.pushed_at_ms;
            out.push_back(p);
        }
    }

    void clear() {
        items_.clear();
        if (bytes_.capacity() > kKeepBytes)
            std::string().swap(bytes_);
        else
            bytes_.clear();
    }

  private:
    struct Item {
        size_t offset, context_size, source_size, body_size;
        std::optional<int64_t> category;
        bool note_ack, ack_confirm;
        int64_t pushed_at_ms;
    };
    std::string bytes_;
    std::vector<Item> items_;
};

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
        mutex_.unlock();
    }

    // At process exit: store what is queued; later pushes fail.
    void shut_down() {
        std::unique_lock lock(mutex_);
        close_locked(lock);
        state_ = State::shut_down;
    }

    void flush() {
        std::unique_lock lock(mutex_);
        uint64_t target = enqueued_;
        changed_.wait(lock, [&] { return handled_ >= target; });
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
            auto store = std::make_unique<Store>(path);
            writer_ = std::thread(&AuditLog::write_loop, this, std::move(store));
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

    void write_loop(std::unique_ptr<Store> store) {
        PushQueue batch;
        std::vector<Push> views;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_writer_.wait(lock, [&] { return !pending_.empty() || stop_writer_; });
                if (pending_.empty()) return;  // stopping, and everything is stored
                std::swap(batch, pending_);
            }
            changed_.notify_all();  // room in the queue
            try {
                batch.views(views);
                store->write(views);
            } catch (const std::exception& e) {
                zarn_log(LOG_ERROR, "Cannot store %zu audit entries: %s", batch.size(), e.what());
            }
            {
                std::lock_guard lock(mutex_);
                handled_ += batch.size();
            }
            changed_.notify_all();
            batch.clear();
        }
    }

    std::mutex mutex_;                     // guards every member below
    std::condition_variable wake_writer_;  // pushes queued, or the writer is to stop
    std::condition_variable changed_;      // room in the queue, a batch handled, or the state changed
    State state_ = State::closed;
    std::string configured_;  // the path given to zarn_auditlog_open; empty: the default path
    std::string open_path_;   // the path of the open database
    PushQueue pending_;
    uint64_t enqueued_ = 0;  // pushes queued so far
    uint64_t handled_ = 0;   // pushes the writer has stored (or failed to store, logged)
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
    std::string ms = std::to_string(to_ms(*time));
    json_t* body = json_object();
    bool ok = body && set(body, "objid", json_string(objid)) &&
              set(body, "category", json_integer(category)) && set(body, "context", json_string(context)) &&
              set(body, "created", json_string(ms.c_str())) &&
              set(body, "inited_at", json_string(ms.c_str())) &&
              set(body, "realm", json_string(realm_for(objid).c_str())) && shape(body) &&
              json_array_append_new(json_object_get(body, "witness"), json_string(objid)) == 0;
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
