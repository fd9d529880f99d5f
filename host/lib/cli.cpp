// CLI registry and dispatch.
#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "host_internal.hpp"
#include "zarn/logger.h"
#include "zarn/zarn.h"

namespace {

struct Command {
    zarn_cli_entry* entry;
    std::vector<std::string> words;
};

struct CliRegistry {
    std::recursive_mutex mutex;   // guards commands
    std::list<Command> commands;  // a list: entries point into the stored words
};

CliRegistry& cli() {
    static CliRegistry* c = new CliRegistry();  // outlives exit: plug-ins unloaded late still unregister
    return *c;
}

std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

const std::vector<std::string> kHelpWords{"help"};

void print_help(int fd) {
    auto commands = zarn::host::cli_commands();
    zarn_cli(fd, "Commands:\n");
    zarn_cli(fd, "  %-32s %s\n", "help", "Show the commands");
    for (const auto& c : commands) zarn_cli(fd, "  %-32s %s\n", c.command.c_str(), c.summary.c_str());
}

}  // namespace

extern "C" {

ZARN_API int __zarn_cli_register_multiple(struct zarn_cli_entry* e, int len, void* module) {
    if (!e || len <= 0) return -1;
    auto& c = cli();
    std::lock_guard lock(c.mutex);
    int rc = 0;
    for (int i = 0; i < len; ++i) {
        zarn_cli_entry* entry = &e[i];
        if (!entry->handler) {
            rc = -1;
            continue;
        }
        entry->module = module;
        // The handler fills in its command and usage texts when first called.
        entry->handler(entry, CLI_INIT, nullptr);
        if (!entry->command) {
            zarn_log(LOG_WARNING, "CLI entry '%s' gave no command text",
                     entry->summary ? entry->summary : "?");
            rc = -1;
            continue;
        }
        auto words = split_words(entry->command);
        if (words.empty() || words.size() > 16) {
            rc = -1;
            continue;
        }
        bool taken = std::any_of(c.commands.begin(), c.commands.end(),
                                 [&](const Command& cmd) { return cmd.words == words; });
        if (taken || words == kHelpWords) {
            zarn_log(LOG_WARNING, "CLI command '%s' is already registered", entry->command);
            rc = -1;
            continue;
        }
        entry->inuse = 1;
        entry->cmdlen = static_cast<int>(words.size());
        c.commands.push_back({entry, std::move(words)});
        for (size_t w = 0; w < c.commands.back().words.size(); ++w)
            entry->cmda[w] = c.commands.back().words[w].c_str();
        zarn::host::note_cli_registration(entry);
    }
    return rc;
}

ZARN_API int zarn_cli_unregister_multiple(struct zarn_cli_entry* e, int len) {
    if (!e || len <= 0) return -1;
    auto& c = cli();
    std::lock_guard lock(c.mutex);
    for (int i = 0; i < len; ++i) {
        zarn_cli_entry* entry = &e[i];
        const auto before = c.commands.size();
        c.commands.remove_if([&](const Command& cmd) { return cmd.entry == entry; });
        // An entry that was never registered is left as it is.
        if (c.commands.size() == before) continue;
        for (auto& slot : entry->cmda) slot = nullptr;
        entry->inuse = 0;
    }
    return 0;
}

ZARN_API int zarn_cli_command_words(int fd, int argc, const char* const* argv) {
    std::vector<std::string> words(argv, argv + (argc > 0 ? argc : 0));
    if (words.empty() || words == kHelpWords) {
        print_help(fd);
        return words.empty() ? 1 : 0;
    }
    zarn_cli_entry* best = nullptr;
    size_t best_len = 0;
    {
        auto& c = cli();
        std::lock_guard lock(c.mutex);
        for (const auto& cmd : c.commands) {
            if (cmd.words.size() > words.size() || cmd.words.size() <= best_len) continue;
            if (std::equal(cmd.words.begin(), cmd.words.end(), words.begin())) {
                best = cmd.entry;
                best_len = cmd.words.size();
            }
        }
    }
    if (!best) {
        zarn_cli(fd, "No such command '%s' (type 'help' for the list)\n", words.front().c_str());
        return -1;
    }
    zarn_cli_args args{};
    args.fd = fd;
    args.argc = argc;
    args.argv = argv;
    auto result = reinterpret_cast<intptr_t>(best->handler(best, 0, &args));
    if (result == reinterpret_cast<intptr_t>(CLI_SHOWUSAGE) && best->usage) zarn_cli(fd, "%s", best->usage);
    return static_cast<int>(result);
}

}  // extern "C"

namespace zarn::host {

std::vector<CliCommand> cli_commands() {
    auto& c = cli();
    std::lock_guard lock(c.mutex);
    std::vector<CliCommand> out;
    for (const auto& cmd : c.commands)
        out.push_back({cmd.entry->command ? cmd.entry->command : "",
                       cmd.entry->summary ? cmd.entry->summary : "",
                       cmd.entry->usage ? cmd.entry->usage : ""});
    std::sort(out.begin(), out.end(),
              [](const CliCommand& a, const CliCommand& b) { return a.command < b.command; });
    return out;
}

}  // namespace zarn::host
