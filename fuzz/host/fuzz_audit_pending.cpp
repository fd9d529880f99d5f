// Fuzzes the reader of the audit log's pending file, one line at a time: any bytes are a push line or a
// refusal, never a crash; and whatever is read writes back to a line that reads back the same push.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audit_journal.hpp"
#include "zarn/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        zarn_log_set_stderr(0);
        return true;
    }();
    (void)quiet;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    zarn::audit::PushQueue pushes;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        zarn::audit::add_pending_line(text.substr(0, end), pushes);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    for (size_t i = 0; i < pushes.size(); ++i) {
        const zarn::audit::Push push = pushes.at(i);
        std::string line = zarn::audit::pending_line(push);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        zarn::audit::PushQueue again;
        if (!zarn::audit::add_pending_line(line, again) || again.size() != 1) std::abort();
        const zarn::audit::Push back = again.at(0);
        if (back.body != push.body || back.pushed_at_ms != push.pushed_at_ms ||
            back.facts.context != push.facts.context || back.facts.source != push.facts.source)
            std::abort();
    }
    return 0;
}
