// The "auditlog-reader" service of the host HTTP API: operators acknowledge audit entries, gateways fetch
// the acknowledged entries they have not confirmed yet, and everyone may list the entries.
//
//   GET  /acknowledge/not-confirmed/entries?plinthId=<host GUID>
//        {"entries":{"entries":[entry, ...]}}: entries with the classifier "note_ack" and without
//        "ACK-CONFIRM" (a gateway confirms with the classifiers ACK and ACK-CONFIRM), oldest first. Another
//        host's GUID gives an empty list; a missing plinthId gives 400.
//   POST /acknowledge  {"context": "...", "note": "..."}  (note optional)
//        pushes {"context", "v2": {"classifiers": {"note_ack": {...}}}} onto the entry; 404 for an unknown
//        context, 400 for anything but such an object. Replies {"entry": the entry as now stored}. Over an
//        acknowledged entry, only a new note is pushed (the same note again, or none, leaves it as it is).
//   GET  /entries[?since=<ms>]
//        {"entries":{"entries":[entry, ...]}}: entries last pushed at or after since (default: all).
#include <jansson.h>
#include <sys/time.h>

#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audit_store.hpp"
#include "net/api.hpp"
#include "zarn/ao2.h"
#include "zarn/audit.h"
#include "zarn/logger.h"
#include "zarn/memory.h"
#include "zarn/utils.h"

namespace zarn::api {

namespace {

// An operator's note longer than this is refused rather than carried to every gateway.
constexpr size_t kMaxNoteBytes = 4096;

struct JsonDeleter {
    void operator()(json_t* v) const { json_decref(v); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

Response json_response(int status, const json_t* value) {
    Response r;
    r.status = status;
    if (!zarn::audit::append_json(reinterpret_cast<const struct zarn_json*>(value), r.body))
        return error_response(500, "reply cannot be written");
    return r;
}

// The audit log's database with every push made so far visible, or nullopt when it does not exist yet.
std::optional<std::string> database() {
    zarn_auditlog_flush();
    std::string path = zarn::audit::log_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    return path;
}

// The note of an acknowledgement is offered only when the operator wrote one: a "note_ack" without a text is
// left out of the reply, which is how a reader tells an acknowledgement without a note.
void shape_for_reader(json_t* entry) {
    json_t* classifiers = json_object_get(json_object_get(entry, "v2"), "classifiers");
    json_t* note = json_object_get(classifiers, "note_ack");
    if (note && !json_is_string(json_object_get(json_object_get(note, "attrs"), "text")))
        json_object_del(classifiers, "note_ack");
}

// {"entries":{"entries":[...]}} from stored rows; `read` hands the rows to its callback.
template <class Read>
Response entry_list(Read read) {
    JsonPtr list(json_array());
    if (auto path = database()) {
        try {
            read(*path, [&list](std::string_view row) {
                JsonPtr entry(json_loadb(row.data(), row.size(), 0, nullptr));
                if (!json_is_object(entry.get())) {
                    zarn_log(LOG_WARNING, "HTTP API: skipped an audit entry that is not readable JSON");
                    return;
                }
                shape_for_reader(entry.get());
                json_array_append_new(list.get(), entry.release());
            });
        } catch (const zarn::audit::StoreError& e) {
            zarn_log(LOG_ERROR, "HTTP API: %s", e.what());
            return error_response(503, "audit log cannot be read");
        }
    }
    JsonPtr inner(json_object());
    json_object_set_new(inner.get(), "entries", list.release());
    JsonPtr outer(json_object());
    json_object_set_new(outer.get(), "entries", inner.release());
    return json_response(200, outer.get());
}

Response not_confirmed(const Request& request) {
    const std::string* plinth = request.param("plinthId");
    if (!plinth || plinth->empty()) return error_response(400, "plinthId is required");
    char* guid = zarn_get_guid();
    const bool ours = guid && *plinth == guid;
    __zarn_free(guid, ZARN_POS);
    if (!ours) return entry_list([](const std::string&, const zarn::audit::RowFn&) {});
    return entry_list(zarn::audit::read_unconfirmed);
}

Response entries(const Request& request) {
    int64_t since = 0;
    if (const std::string* text = request.param("since")) {
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), since);
        if (ec != std::errc() || end != text->data() + text->size() || since < 0)
            return error_response(400, "since must be milliseconds since 1970");
    }
    return entry_list([since](const std::string& path, const zarn::audit::RowFn& row) {
        zarn::audit::read_entries_since(path, since, row);
    });
}

std::string now_ms_text() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return std::to_string(static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
}

// The push that records an acknowledgement: only the context and the classifier, so that the merge leaves
// every other member of the entry as it is.
JsonPtr acknowledgement(const char* context, const char* note) {
    JsonPtr ack(json_pack("{s:s, s:s}", "value", "1", "time", now_ms_text().c_str()));
    if (ack && note) json_object_set_new(ack.get(), "attrs", json_pack("{s:s}", "text", note));
    if (!ack) return nullptr;
    return JsonPtr(
        json_pack("{s:s, s:{s:{s:o}}}", "context", context, "v2", "classifiers", "note_ack", ack.release()));
}

// Whether an acknowledgement with `note` (null: none) would change the stored entry: it does when the entry
// is not acknowledged yet or when the note is new. An acknowledgement without a note over an acknowledged
// entry changes nothing, so it neither erases an earlier note nor adds a row to the history.
bool changes_entry(std::string_view stored, const char* note) {
    JsonPtr entry(json_loadb(stored.data(), stored.size(), 0, nullptr));
    const json_t* ack =
        json_object_get(json_object_get(json_object_get(entry.get(), "v2"), "classifiers"), "note_ack");
    if (!ack) return true;
    if (!note) return false;
    const char* old = json_string_value(json_object_get(json_object_get(ack, "attrs"), "text"));
    return !old || std::string_view(old) != note;
}

Response stored_entry_reply(const std::string& path, const char* context) {
    auto stored = zarn::audit::read_entry(path, context);
    JsonPtr reply(json_object());
    json_t* now = stored ? json_loadb(stored->data(), stored->size(), 0, nullptr) : nullptr;
    json_object_set_new(reply.get(), "entry", now ? now : json_null());
    return json_response(200, reply.get());
}

Response acknowledge(const Request& request) {
    json_error_t error;
    JsonPtr body(json_loadb(request.body.data(), request.body.size(), JSON_REJECT_DUPLICATES, &error));
    if (!json_is_object(body.get())) return error_response(400, "body must be a JSON object");
    const char* context = json_string_value(json_object_get(body.get(), "context"));
    if (!context || !*context) return error_response(400, "context must be a non-empty text");
    const json_t* note_value = json_object_get(body.get(), "note");
    const char* note = nullptr;
    if (note_value && !json_is_null(note_value)) {
        if (!json_is_string(note_value)) return error_response(400, "note must be a text");
        if (json_string_length(note_value) > kMaxNoteBytes) return error_response(400, "note is too long");
        note = json_string_value(note_value);
        if (!*note) note = nullptr;  // an empty note is no note
    }
    auto path = database();
    const auto before = path ? zarn::audit::read_entry(*path, context) : std::nullopt;
    if (!before) return error_response(404, "no entry with that context");
    if (!changes_entry(*before, note)) return stored_entry_reply(*path, context);

    JsonPtr push = acknowledgement(context, note);
    if (!push) return error_response(500, "acknowledgement cannot be made");
    struct zarn_auditentry* entry =
        zarn_auditentry_alloc_internal(0, reinterpret_cast<struct zarn_json*>(push.release()));
    if (!entry) return error_response(500, "acknowledgement cannot be made");
    const int pushed = zarn_auditlog_push(entry);
    ao2_ref(entry, -1);
    if (pushed != 0) return error_response(503, "acknowledgement cannot be stored");
    zarn_log(LOG_NOTICE, "Audit entry '%s' acknowledged%s", context, note ? " with a note" : "");

    // The entry as it is stored now (once the writer has merged the acknowledgement).
    zarn_auditlog_flush();
    return stored_entry_reply(*path, context);
}

}  // namespace

Response auditlog_reader(const Request& request) {
    const std::string& p = request.path;
    const bool get = request.method == "GET", post = request.method == "POST";
    try {
        if (p == "/acknowledge/not-confirmed/entries")
            return get ? not_confirmed(request) : error_response(405, "GET only");
        if (p == "/acknowledge") return post ? acknowledge(request) : error_response(405, "POST only");
        if (p == "/entries") return get ? entries(request) : error_response(405, "GET only");
    } catch (const zarn::audit::StoreError& e) {
        zarn_log(LOG_ERROR, "HTTP API: %s", e.what());
        return error_response(503, "audit log cannot be read");
    }
    return error_response(404, "no such path");
}

}  // namespace zarn::api
