// Loading each plug-in while one of the names it registers is already taken: the load fails and leaves none
// of the plug-in's registrations behind; once the name is free the same file loads with all of them. The rule
// is shared by every plug-in's entry file, so all four are checked here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugin_host.hpp"
#include "zarn/cli.h"
#include "zarn/device.h"

namespace {

struct PluginNames {
    const char* module;
    const char* interface_name;
    const char* command;  // null: the plug-in adds no CLI command
};

constexpr PluginNames kPlugins[] = {
    {"mod_hiksensor", "Hikvision", "sensor probe hikvision"},
    {"mod_lenelgw", "Lenel", "gateway probe lenel"},
    {"mod_urlcam", "URL", "klv decode"},
    {"mod_onboardcam", "ONBOARD", nullptr},
};

// A device interface of another plug-in under the same name.
int other_init(zarn_variable*, const char*, void**) {
    return -1;
}
int other_loop(void*, zarn_deliver_fn, void*) {
    return 0;
}
void other_call(void*) {}

// A CLI command of another plug-in with the same words.
const char* g_taken_command = nullptr;
char* other_handler(zarn_cli_entry* entry, int cmd, zarn_cli_args*) {
    if (cmd == CLI_INIT) entry->command = g_taken_command;
    return CLI_SUCCESS;
}

// Runs `fn` in a child process and returns the text it produced: every case starts with no plug-in loaded (a
// plug-in file that stays mapped after a failed load cannot be loaded again in the same process).
template <typename Fn>
std::string in_child(Fn fn) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string text = fn();
        const ssize_t written = write(fds[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " (child failed)";
    return text;
}

class RegistrationTest : public ::testing::TestWithParam<PluginNames> {
  protected:
    // "loaded" or "refused", who holds the interface name ("plugin", "other" or "none") and whether the
    // command is registered ("command" or "no command"; nothing for a plug-in without one).
    static std::string load(zarn::test::PluginHost& host, const zarn_device_interface* other) {
        const PluginNames& p = GetParam();
        std::string error;
        const bool loaded = host.load(p.module, error);
        std::string text = loaded                                                ? "loaded"
                           : error.find("load function of") != std::string::npos ? "refused"
                                                                                 : "not loaded: " + error;
        const zarn_device_interface* holder = zarn_device_interface_find(p.interface_name);
        text += holder == nullptr ? ", none" : holder == other ? ", other" : ", plugin";
        if (p.command) {
            const auto commands = host.cli_commands();
            const bool registered = std::any_of(commands.begin(), commands.end(),
                                                [&](const auto& c) { return c.command == p.command; });
            text += registered ? ", command" : ", no command";
        }
        return text;
    }
    static std::string expected(const char* text_with_command) {
        std::string text = text_with_command;
        if (!GetParam().command) text.resize(text.rfind(','));
        return text;
    }
};

TEST_P(RegistrationTest, TakenInterfaceNameFailsTheLoad) {
    const std::string report = in_child([] {
        zarn::test::PluginHost host({});
        zarn_device_interface other{};
        other.type = 1;
        other.name = GetParam().interface_name;
        other.init = other_init;
        other.loop = other_loop;
        other.stop = other_call;
        other.destroy = other_call;
        if (zarn_device_interface_register(&other) != 0) return std::string("could not take the name");
        return load(host, &other);
    });
    EXPECT_EQ(report, expected("refused, other, no command"));
    EXPECT_EQ(in_child([] {
                  zarn::test::PluginHost host({});
                  return load(host, nullptr);
              }),
              expected("loaded, plugin, command"));
}

TEST_P(RegistrationTest, TakenCommandFailsTheLoad) {
    if (!GetParam().command) GTEST_SKIP() << "no CLI command";
    const std::string report = in_child([] {
        zarn::test::PluginHost host({});
        g_taken_command = GetParam().command;
        zarn_cli_entry other[] = {
            {{}, "Another plug-in", nullptr, 0, nullptr, nullptr, 0, 0, nullptr, other_handler, {}}};
        if (__zarn_cli_register_multiple(other, 1, nullptr) != 0)
            return std::string("could not take the command");
        return load(host, nullptr);
    });
    EXPECT_EQ(report, "refused, none, command") << "the other plug-in's command stays";
}

INSTANTIATE_TEST_SUITE_P(Plugins, RegistrationTest, ::testing::ValuesIn(kPlugins),
                         [](const auto& info) { return std::string(info.param.interface_name); });

}  // namespace
