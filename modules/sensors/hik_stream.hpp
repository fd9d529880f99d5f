// The alert stream's content: cutting XML alert documents out of the received bytes, and turning each
// document into an audit entry (or not). Time comes in as a parameter so that the repeat rule can be driven
// without waiting.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hik_handles.hpp"
#include "hik_state.hpp"
#include "zarn/audit.h"
#include "zarn/cxx/json_text.hpp"
#include "zarn/device.h"

namespace hik {

inline constexpr std::string_view kOpeningTag = "<EventNotificationAlert";
inline constexpr std::string_view kClosingTag = "</EventNotificationAlert>";
// An alert document is a few kilobytes; an opening tag that has gone this long without its closing tag
// belongs to a broken stream.
inline constexpr size_t kMaxDocumentBytes = 1 << 20;

// What to do next with the bytes received so far. Searches count bytes, so zero bytes (binary parts) hide
// nothing.
struct CutStep {
    enum Kind {
        wait,       // keep everything: a document has begun and not ended yet (or nothing is there)
        discard,    // drop the first `end` bytes: they can hold no part of a document
        document,   // the document is [begin, end); everything before `end` is consumed with it
        oversized,  // a document began at `begin` and has no end after kMaxDocumentBytes; the search goes on
                    // at `end` (the next opening tag, or the possible start of one)
    };
    Kind kind = wait;
    size_t begin = 0;
    size_t end = 0;
};
CutStep next_cut(std::string_view bytes);

// What became of one alert document.
enum class Sighting {
    ignored,         // heartbeat, not subscribed, inactive, or incomplete
    repeat,          // a repeat within the same occurrence, too soon after the last report
    new_occurrence,  // reported with a new context
    update,          // reported as an update of the current occurrence
    failed,          // the entry body could not be made (logged)
};

using AuditPushFn = int (*)(zarn_auditentry*);

// Reads one alert document and applies the subscription and the repeat rule at time `now`; reports the
// sighting through `push` (the audit log).
Sighting process_event(hikvision_sensor_state& state, zarn_xml_doc* doc, const timeval& now,
                       AuditPushFn push = zarn_auditlog_push);

using zarn::cxx::json_escape;

// The bytes received from one alert stream and the documents in them.
class AlertStream {
  public:
    explicit AlertStream(hikvision_sensor_state& state, AuditPushFn push = zarn_auditlog_push)
        : state_(state), push_(push) {}

    // The buffer libcurl's write callback appends to.
    zarn_str** body_slot() noexcept { return body_.slot(); }
    const HostString& body() const noexcept { return body_; }
    bool append(const char* data, size_t size) noexcept { return body_.append(data, size); }

    // What one call took out of the buffer.
    struct Taken {
        int documents = 0;  // processed, in order
        int skipped = 0;    // did not parse (or never ended): logged and dropped
        bool any() const noexcept { return documents + skipped > 0; }
    };
    // Takes every complete document out of the buffer, in order: processes it at `now` and calls the deliver
    // callback (when given). Bytes that cannot belong to a document are dropped; a document that does not
    // parse is logged (its first kMaxQuotedBytes) and skipped, and the search goes on at the next opening
    // tag. The buffer is compacted once, at the end.
    Taken take_documents(const timeval& now, zarn_deliver_fn deliver, void* deliver_data);

    // True while the buffer holds the beginning of a document that has not ended.
    bool inside_document() const noexcept { return body_.view().find(kOpeningTag) != std::string_view::npos; }
    // Documents skipped since the stream began.
    uint64_t skipped_total() const noexcept { return skipped_total_; }

    // A skipped document is quoted in the log up to this many bytes.
    static constexpr size_t kMaxQuotedBytes = 1024;

  private:
    hikvision_sensor_state& state_;
    AuditPushFn push_;
    HostString body_{1024};
    uint64_t skipped_total_ = 0;

    void report_skipped(std::string_view bytes);
};

}  // namespace hik
