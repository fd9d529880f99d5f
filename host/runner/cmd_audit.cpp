// zarn audit -c FILE list [--history]
#include <cstdio>
#include <cstring>
#include <string>

#include "audit_store.hpp"
#include "commands.hpp"
#include "runner_config.hpp"

namespace zarn::runner {

namespace {
constexpr const char* kAuditUsage =
    "Usage: zarn audit -c FILE list [--history]\n"
    "Prints the audit entries of the configuration's data folder, one JSON object a line, oldest first.\n"
    "With --history, every push as it was pushed, in push order.\n";
}

int cmd_audit(int argc, char** argv) {
    std::string config_path;
    bool history = false, list = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "-c" || arg == "--config") && i + 1 < argc) {
            config_path = argv[++i];
        } else if (arg == "list") {
            list = true;
        } else if (arg == "--history") {
            history = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kAuditUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "zarn audit: unexpected argument '%s'\n%s", arg.c_str(), kAuditUsage);
            return 2;
        }
    }
    if (!list || config_path.empty()) {
        std::fputs(kAuditUsage, stderr);
        return 2;
    }
    RunnerConfig config;
    std::string error;
    if (!load_runner_config(config_path, config, error)) {
        std::fprintf(stderr, "zarn: %s\n", error.c_str());
        return 2;
    }
    std::string db = config.data_dir + "/audit.db";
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

}  // namespace zarn::runner
