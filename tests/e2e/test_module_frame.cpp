// The module frame as the host sees it: the record's fields, the optional-function slots, the self accessor,
// load/unload, and refusal of files that are not plug-ins.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin_host.hpp"
#include "zarn/zarn.h"

namespace {

const std::string kDir = ZARN_TEST_MODULES_DIR;

int provided_webrtc(void) {
    return 7;
}

TEST(ModuleFrame, RecordSlotsAndLifecycle) {
    zarn::test::PluginHost host({});
    std::string error;
    ASSERT_TRUE(host.load(kDir + "/mod_testdev.so", error)) << error;
    auto modules = host.plugins();
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].name, "mod_testdev");
    EXPECT_EQ(modules[0].description, "Test device support");
    EXPECT_EQ(modules[0].flags, 2u);
    EXPECT_EQ(modules[0].load_priority, 40u);
    EXPECT_EQ(modules[0].requirement, "extconfig");
    EXPECT_EQ(modules[0].support_level, 2);
    ASSERT_NE(zarn_device_interface_find("TESTDEV"), nullptr);
    EXPECT_EQ(zarn_device_interface_find("TESTDEV")->type, 1);
    auto commands = host.cli_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].command, "testdev hello");

    // The record itself, read through the plug-in's exported self accessor.
    void* handle = dlopen((kDir + "/mod_testdev.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto self_fn = reinterpret_cast<void* (*)(void)>(dlsym(handle, "__internal_testdev_self"));
    ASSERT_NE(self_fn, nullptr);
    EXPECT_NE(self_fn(), nullptr);  // the host stored its handle
    dlclose(handle);

    // A second load of the same module is refused.
    EXPECT_FALSE(host.load(kDir + "/mod_testdev.so", error));
    EXPECT_NE(error.find("already loaded"), std::string::npos) << error;

    host.unload_all();
    EXPECT_TRUE(host.plugins().empty());
    EXPECT_EQ(zarn_device_interface_find("TESTDEV"), nullptr);
    EXPECT_TRUE(host.cli_commands().empty());
}

TEST(ModuleFrame, OptionalSlotsFollowTheHost) {
    zarn_optional_fn slot = nullptr;
    auto stub = [](void) { return 0; };
    zarn_optional_api_use("zarn_create_webrtc_channel", &slot, stub, "mod_x");
    EXPECT_EQ(slot(), 0);
    zarn_optional_api_provide("zarn_create_webrtc_channel", provided_webrtc);
    EXPECT_EQ(slot(), 7);
    zarn_optional_api_provide("zarn_create_webrtc_channel", nullptr);
    EXPECT_EQ(slot(), 0);
    zarn_optional_api_unuse("zarn_create_webrtc_channel", &slot, "mod_x");
}

TEST(ModuleFrame, RefusesFilesThatAreNotPlugins) {
    zarn::test::PluginHost host({});
    struct Case {
        std::string path;
        const char* reason;
    } cases[] = {
        {kDir + "/mod_norecord.so", "not a plug-in: no module record registered"},
        {kDir + "/does-not-exist.so", "not a loadable plug-in"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(host.load(c.path, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    EXPECT_TRUE(host.plugins().empty());
}

}  // namespace
