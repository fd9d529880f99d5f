// The audit log's pending file: pushes kept on disk until the database takes them.
#include "audit_journal.hpp"

#include <fcntl.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#include "zarn/logger.h"

namespace zarn::audit {

namespace {

constexpr std::string_view kHeaderKey = "pending_audit_entries";
// Longest piece of an unreadable line quoted in the log.
constexpr int kQuoteLimit = 200;

struct JsonDeleter {
    void operator()(json_t* v) const { json_decref(v); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

// A file descriptor closed at the end of its scope.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting a failure of the close itself (where delayed write errors show up).
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::string line_prefix(int64_t pushed_at_ms) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, pushed_at_ms).ptr;
    return "{\"pushed_at\":" + std::string(digits, end) + ",\"entry\":";
}

std::string header_line(const std::string& id) {
    return "{\"" + std::string(kHeaderKey) + "\":\"" + id + "\"}\n";
}

// The id of a header line; empty when the line is no header.
std::string header_id(std::string_view line) {
    JsonPtr header(json_loadb(line.data(), line.size(), 0, nullptr));
    const char* id = json_string_value(json_object_get(header.get(), std::string(kHeaderKey).c_str()));
    return id ? id : "";
}

// Writes all of text at offset; false with errno set on failure.
bool write_all(int fd, std::string_view text, off_t offset) {
    while (!text.empty()) {
        ssize_t n = ::pwrite(fd, text.data(), text.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
        offset += n;
    }
    return true;
}

}  // namespace

std::string pending_path_for(const std::string& database) {
    return database + ".pending";
}

std::string new_pending_id() {
    std::random_device device;
    std::string id;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
        id += part;
    }
    return id;
}

std::string pending_line(const Push& push) {
    std::string line = line_prefix(push.pushed_at_ms);
    line.append(push.body).append("}\n");
    return line;
}

bool add_pending_line(std::string_view line, PushQueue& out) {
    JsonPtr parsed(json_loadb(line.data(), line.size(), JSON_REJECT_DUPLICATES, nullptr));
    const json_t* pushed_at = json_object_get(parsed.get(), "pushed_at");
    const json_t* entry = json_object_get(parsed.get(), "entry");
    if (!json_is_integer(pushed_at) || !json_is_object(entry) || json_object_size(parsed.get()) != 2)
        return false;
    Facts facts = facts_of(reinterpret_cast<const struct zarn_json*>(entry));
    if (facts.context.empty()) return false;
    const int64_t ms = json_integer_value(pushed_at);
    // The entry's text exactly as it was pushed (the history keeps it so); re-written only when the line is
    // not in the form this file writes.
    const std::string prefix = line_prefix(ms);
    std::string body;
    if (line.starts_with(prefix) && line.ends_with('}'))
        body = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    else if (!append_json(reinterpret_cast<const struct zarn_json*>(entry), body))
        return false;
    out.add(facts, body, ms);
    return true;
}

std::optional<PendingFile::Summary> PendingFile::inspect(std::string& error) const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
        error = errno_text("cannot read");
        return std::nullopt;
    }
    Summary summary;
    std::string line;
    if (std::getline(in, line)) summary.id = header_id(line);
    PushQueue scratch;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (add_pending_line(line, scratch)) ++summary.entries;
        scratch.clear();
    }
    if (in.bad()) {
        error = errno_text("cannot read");
        return std::nullopt;
    }
    return summary;
}

bool PendingFile::read(size_t skip, size_t max_count, const ChunkFn& chunk, std::string& error) const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        error = errno_text("cannot read");
        return false;
    }
    std::string line;
    std::getline(in, line);  // the header
    size_t line_number = 1, index = 0;
    PushQueue pushes;
    while (std::getline(in, line)) {
        ++line_number;
        if (line.empty()) continue;
        if (index < skip) {
            PushQueue scratch;
            index += add_pending_line(line, scratch);
            continue;
        }
        if (!add_pending_line(line, pushes)) {
            zarn_log(LOG_ERROR, "Line %zu of '%s' is not a pending audit entry; left out: %.*s", line_number,
                     path_.c_str(), kQuoteLimit, line.c_str());
            continue;
        }
        ++index;
        if (pushes.size() >= max_count) {
            if (!chunk(pushes, index)) return true;
            pushes.clear();
        }
    }
    if (in.bad()) {
        error = errno_text("cannot read");
        return false;
    }
    if (!pushes.empty()) chunk(pushes, index);
    return true;
}

bool PendingFile::append(const std::string& id, std::span<const Push> pushes, std::string& error) {
    Fd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        error = errno_text("cannot open");
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = errno_text("cannot read");
        return false;
    }
    const off_t size = st.st_size;
    std::string text;
    if (size == 0) {
        text = header_line(id);
    } else {
        // A line cut short by a crash stays a line of its own (read back as unreadable).
        char last = '\n';
        if (::pread(fd.get(), &last, 1, size - 1) == 1 && last != '\n') text = "\n";
    }
    for (const Push& push : pushes) text += pending_line(push);
    if (write_all(fd.get(), text, size) && ::fsync(fd.get()) == 0 && fd.close()) return true;
    error = errno_text("cannot write");
    // Half an append would be read back later as well as retried from memory: take it back.
    if (size == 0) {
        ::unlink(path_.c_str());
    } else {
        int undo = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (undo >= 0) {
            if (::ftruncate(undo, size) != 0)
                zarn_log(LOG_ERROR, "Cannot take back a failed write to '%s': %s", path_.c_str(),
                         std::strerror(errno));
            ::close(undo);
        }
    }
    return false;
}

bool PendingFile::remove(std::string& error) {
    if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return true;
    error = errno_text("cannot remove");
    return false;
}

}  // namespace zarn::audit
