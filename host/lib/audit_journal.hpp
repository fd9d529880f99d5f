// The pending file of the audit log: pushes that could not be stored in the database, kept beside it
// ("<database>.pending") until they are. Plain text, one JSON object a line: first a header naming the file,
// {"pending_audit_entries":"<id>"}, then one line per push in push order,
// {"pushed_at":<milliseconds since the epoch>,"entry":<the entry as pushed>}.
//
// The id lets the database record how many of the file's entries it has stored (in the transaction that
// stores them), so that entries are stored exactly once even when the process stops between storing them and
// removing the file.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audit_queue.hpp"
#include "audit_store.hpp"
#include "host_api.hpp"

namespace zarn::audit {

// The pending file's path for a database path.
std::string pending_path_for(const std::string& database);

// A new random file id (32 hex digits).
std::string new_pending_id();

// The text of one push's line, with its line end.
ZARN_HOST_API std::string pending_line(const Push& push);

// One line read back: the push, its texts owned by the queue it is added to. False when the line is not a
// push line (damaged, or cut short by a crash while it was written).
ZARN_HOST_API bool add_pending_line(std::string_view line, PushQueue& out);

class PendingFile {
  public:
    explicit PendingFile(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    struct Summary {
        std::string id;      // empty when the header is unreadable
        size_t entries = 0;  // readable push lines
    };
    // What the file holds; nullopt when there is no file. error says why when it cannot be read (then
    // nullopt too).
    std::optional<Summary> inspect(std::string& error) const;

    // Hands the readable pushes from index `skip` on to `chunk`, at most max_count at a time, with the
    // index just past the chunk; stops when chunk returns false. Unreadable lines are logged and left out.
    // False, with error, when the file cannot be read.
    using ChunkFn = std::function<bool(const PushQueue& pushes, size_t end)>;
    bool read(size_t skip, size_t max_count, const ChunkFn& chunk, std::string& error) const;

    // Appends pushes after the ones already kept; a new file gets the header with `id` first. Synced to the
    // disk before it returns. On failure the file is left as it was and error says why.
    bool append(const std::string& id, std::span<const Push> pushes, std::string& error);

    // Removes the file (no file is no error).
    bool remove(std::string& error);

  private:
    std::string path_;
};

}  // namespace zarn::audit
