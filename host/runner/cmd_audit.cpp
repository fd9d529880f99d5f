// zarn audit -c FILE list [--history] | zarn audit -c FILE ack CONTEXT [NOTE]
#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audit_store.hpp"
#include "commands.hpp"
#include "host_internal.hpp"
#include "runner_config.hpp"
#include "zarn/api.h"
#include "zarn/audit.h"
#include "zarn/memory.h"
#include "zarn/utils.h"

namespace zarn::runner {

namespace {
constexpr const char* kAuditUsage =
    "Usage: zarn audit -c FILE list [--history]\n"
    "       zarn audit -c FILE ack CONTEXT [NOTE]\n"
    "list: prints the audit entries of the configuration's data folder, one JSON object a line, oldest "
    "first.\n"
    "With --history, every push as it was pushed, in push order.\n"
    "ack: an operator's acknowledgement of the entry CONTEXT, with an optional note (as the host API's\n"
    "POST /api/auditlog-reader/acknowledge); prints the entry as now stored. Exit code 1 when there is no\n"
    "such entry.\n";

int list(const std::string& db, bool history) {
    try {
        auto print = [](std::string_view json) {
            std::printf("%.*s\n", static_cast<int>(json.size()), json.data());
        };
        if (history)
            zarn::audit::read_history(db, print);
        else
            zarn::audit::read_entries(db, print);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zarn audit: %s\n", e.what());
        return 1;
    }
    return 0;
}

// The acknowledgement goes through the host API's own handler, in process.
int acknowledge(const std::string& context, const char* note) {
    std::unique_ptr<json_t, void (*)(json_t*)> body(json_object(), json_decref);
    json_t* context_text = json_string(context.c_str());
    json_t* note_text = note ? json_string(note) : nullptr;
    if (!context_text || (note && !note_text)) {
        json_decref(context_text);
        json_decref(note_text);
        std::fputs("zarn audit: the context and the note must be UTF-8 text\n", stderr);
        return 2;
    }
    json_object_set_new(body.get(), "context", context_text);
    if (note_text) json_object_set_new(body.get(), "note", note_text);
    std::unique_ptr<char, void (*)(void*)> text(json_dumps(body.get(), JSON_COMPACT), std::free);
    char* reply = nullptr;
    long code = 0;
    if (!text || zarn_api_call(1, "auditlog-reader", "/api/auditlog-reader/acknowledge", text.get(), &reply,
                               nullptr, &code, 0) == 0) {
        std::fputs("zarn audit: the acknowledgement could not be made\n", stderr);
        return 1;
    }
    std::string answer = reply ? reply : "";
    __zarn_free(reply, ZARN_POS);
    zarn_auditlog_close();
    if (code != 200) {
        std::fprintf(stderr, "zarn audit: %ld %s\n", code, answer.c_str());
        return code == 400 ? 2 : 1;
    }
    // The reply is {"entry": {...}}: print the entry, as `list` would.
    std::unique_ptr<json_t, void (*)(json_t*)> parsed(json_loads(answer.c_str(), 0, nullptr), json_decref);
    std::unique_ptr<char, void (*)(void*)> entry(
        json_dumps(json_object_get(parsed.get(), "entry"), JSON_COMPACT | JSON_ENCODE_ANY), std::free);
    std::printf("%s\n", entry ? entry.get() : answer.c_str());
    return zarn::host::audit_entries_unstored() == 0 ? 0 : 1;
}

}  // namespace

int cmd_audit(int argc, char** argv) {
    std::string config_path;
    bool history = false;
    std::string action;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "-c" || arg == "--config") && i + 1 < argc && action.empty()) {
            config_path = argv[++i];
        } else if (action.empty() && (arg == "list" || arg == "ack")) {
            action = arg;
        } else if (arg == "--history" && action == "list") {
            history = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kAuditUsage, stdout);
            return 0;
        } else if (action == "ack") {
            words.push_back(arg);
        } else {
            std::fprintf(stderr, "zarn audit: unexpected argument '%s'\n%s", arg.c_str(), kAuditUsage);
            return 2;
        }
    }
    if (action.empty() || config_path.empty() || (action == "ack" && (words.empty() || words.size() > 2))) {
        std::fputs(kAuditUsage, stderr);
        return 2;
    }
    RunnerConfig config;
    std::string error;
    if (!load_runner_config(config_path, config, error)) {
        std::fprintf(stderr, "zarn: %s\n", error.c_str());
        return 2;
    }
    if (action == "list") return list(config.data_dir + "/audit.db", history);
    apply_host_settings(config);  // the audit log of the configuration's data folder
    return acknowledge(words[0], words.size() > 1 ? words[1].c_str() : nullptr);
}

}  // namespace zarn::runner
