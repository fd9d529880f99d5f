// The event-type map, the name hash, init's reading of the configuration, and the plug-in's records and small
// callbacks as the host sees them (the plug-in file loaded through the host's loader).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hik_event_map.hpp"
#include "hik_state.hpp"
#include "hik_test_support.hpp"
#include "plugin_host.hpp"
#include "zarn/logger.h"
#include "zarn/utils.h"

namespace {

using namespace hik_test;

#define ZWSP "\xE2\x80\x8B"

TEST(EventMapTest, HoldsTheKnownTypesWithTheirExactBytes) {
    const auto& map = hik::hikvision_known_events;
    ASSERT_EQ(map.size(), 117u);
    std::set<std::string> types;
    for (const auto& row : map) {
        ASSERT_NE(row.type, nullptr);
        ASSERT_NE(row.description, nullptr);
        EXPECT_TRUE(types.insert(row.type).second) << "duplicate key " << row.type;
    }
    struct Row {
        size_t number;
        const char* type;
        const char* description;
        const char* alias;
        const char* flag;
    };
    const std::vector<Row> rows = {
        {1, "VMD", "Motion detection", "motionDetection", "isSupportMotionDetection"},
        {3, "videoloss", "Video loss", nullptr, "isSupportVideoLoss"},
        {22, "behavior", "Behavior analysis", nullptr, nullptr},
        {24, "ANPR", "Vehicle detection", "vehicleDetection", nullptr},
        {53, "IO", "Sensor alarm", nullptr, nullptr},
        {79, "AID_" ZWSP "congestion", "Congestion detection in traffic events", nullptr,
         "isSupportCongestion"},
        {81, "AID_" ZWSP "construction", "Construction detection in traffic events", nullptr,
         "isSupportConstruction"},
        {82, "AID_" ZWSP "trafficAccident", "Traffic accident detection in traffic events", nullptr,
         "isSupportTrafficAccident"},
        {83, "AID_" ZWSP "fogDetection", "Fog detection in traffic events", nullptr, "isSupporFogDetection"},
        {85, "TFS_" ZWSP "wrongDirection", "Wrong-way driving of enforcement events", nullptr,
         "isSupportWrongDirection"},
        {89, "TFS_turnRound", "Turning round of enforcement events", nullptr, "isSupportTrunRound"},
        {117, "containerDetection", "Container detection", nullptr, nullptr},
    };
    auto same = [](const char* a, const char* b) {
        return a == nullptr ? b == nullptr : b && std::string(a) == b;
    };
    for (const auto& r : rows) {
        const auto& row = map[r.number - 1];
        EXPECT_STREQ(row.type, r.type) << "row " << r.number;
        EXPECT_STREQ(row.description, r.description) << "row " << r.number;
        EXPECT_TRUE(same(row.channel_alias, r.alias)) << "row " << r.number;
        EXPECT_TRUE(same(row.system_cap_flag, r.flag)) << "row " << r.number;
    }
    // Exactly the five traffic keys carry the zero-width space.
    size_t with_space = 0;
    for (const auto& row : map) with_space += std::string(row.type).find(ZWSP) != std::string::npos;
    EXPECT_EQ(with_space, 5u);
}

TEST(EventMapTest, LookupsCompareBytes) {
    EXPECT_EQ(hik::find_event_type("VMD"), &hik::hikvision_known_events[0]);
    EXPECT_EQ(hik::find_event_type("vmd"), nullptr);
    EXPECT_EQ(hik::find_event_type("AID_congestion"), nullptr);
    EXPECT_EQ(hik::find_event_type("AID_" ZWSP "congestion"), &hik::hikvision_known_events[78]);
    EXPECT_EQ(hik::find_event_type("motionDetection"), nullptr) << "an alias is not a key";
    EXPECT_EQ(hik::find_event_by_system_flag("isSupporFogDetection"), &hik::hikvision_known_events[82]);
    EXPECT_EQ(hik::find_event_by_system_flag("isSupportFogDetection"), nullptr);
}

TEST(NameHashTest, FollowsTheTimes33XorRule) {
    EXPECT_EQ(hik::name_hash("VMD"), 193460122);
    EXPECT_EQ(hik::name_hash(""), 5381);
    // Long names wrap at 32 bits and stay non-negative.
    for (const auto& row : hik::hikvision_known_events) EXPECT_GE(hik::name_hash(row.description), 0);
    hikvision_event_type element{};
    element.type = "linedetection";
    EXPECT_EQ(hikvision_event_type_hash_cb(&element, 0), hik::name_hash("linedetection"));
    EXPECT_EQ(hikvision_event_type_hash_cb("linedetection", OBJ_SEARCH_KEY), hik::name_hash("linedetection"));
    EXPECT_EQ(hikvision_event_type_cmp_cb(&element, const_cast<char*>("linedetection"), OBJ_SEARCH_KEY), 3);
    EXPECT_EQ(hikvision_event_type_cmp_cb(&element, const_cast<char*>("lineDetection"), OBJ_SEARCH_KEY), 0);
}

class InitTest : public ::testing::Test {
  protected:
    void SetUp() override { zarn_set_realm(nullptr, "site-realm"); }
    void TearDown() override {
        zarn_set_realm(nullptr, nullptr);
        zarn_options = 0;
        option_debug = 0;
    }
};

TEST_F(InitTest, RefusesUnusableConfigurations) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> attrs;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no address", {{"HTTP_PORT", "80"}, {"USEREVENTS", "[]"}}, "No 'DEVIP' attribute"},
        {"no port", {{"DEVIP", "h"}, {"USEREVENTS", "[]"}}, "No 'HTTP_PORT' attribute"},
        {"no subscriptions", {{"DEVIP", "h"}, {"HTTP_PORT", "80"}}, "No 'USEREVENTS' attribute"},
        {"object",
         {{"DEVIP", "h"}, {"HTTP_PORT", "80"}, {"USEREVENTS", R"({"VMD":1})"}},
         R"(Failed to parse 'USEREVENTS' attribute: '{"VMD":1}')"},
        {"bare name",
         {{"DEVIP", "h"}, {"HTTP_PORT", "80"}, {"USEREVENTS", "VMD"}},
         "Failed to parse 'USEREVENTS' attribute: 'VMD'"},
    };
    for (const auto& c : cases) {
        zarn_variable* head = nullptr;
        zarn_variable** tail = &head;
        for (const auto& [k, v] : c.attrs) {
            *tail = zarn_variable_new(k.c_str(), v.c_str(), "");
            tail = &(*tail)->next;
        }
        LogCapture log;
        EXPECT_EQ(hik::hikvision_sensor_init(head, "1a"), nullptr) << c.name;
        EXPECT_EQ(log.count(c.error), 1u) << c.name;
        EXPECT_EQ(log.count("ERROR"), 1u) << c.name;
        zarn_variables_destroy(head);
    }
}

TEST_F(InitTest, SubscriptionsFromTheEventList) {
    struct Case {
        const char* events;
        int count;
        std::vector<std::string> notices;  // names reported as unknown
    };
    const std::vector<Case> cases = {
        {"[]", 0, {}},
        {R"(["VMD","linedetection"])", 2, {}},
        {R"(["VMD","VMD","nosuchtype"])", 2, {"nosuchtype"}},
        {R"(["AID_congestion"])", 0, {"AID_congestion"}},
        {"[\"AID_" ZWSP "congestion\"]", 1, {}},
        {R"(["VMD",7,null])", 1, {"7", "null"}},
    };
    option_debug = 4;
    for (const auto& c : cases) {
        Attrs attrs{{"DEVIP", "h"}, {"HTTP_PORT", "80"}, {"USEREVENTS", c.events}};
        LogCapture log;
        auto state = hik::hikvision_sensor_init(attrs.get(), "1a");
        ASSERT_TRUE(state) << c.events;
        EXPECT_EQ(ao2_container_count(state->subscribed_events.get()), c.count) << c.events;
        EXPECT_EQ(log.count("not found in the our map"), c.notices.size()) << c.events;
        for (const auto& name : c.notices)
            EXPECT_TRUE(log.contains("Event type '" + name + "' not found in the our map")) << c.events;
        EXPECT_TRUE(
            log.contains("Configured event count: " + std::to_string(c.count) + " (" + c.events + ")"));
    }
}

TEST_F(InitTest, AcknowledgementFlag) {
    struct Case {
        const char* value;  // null: absent
        int expected;
    };
    for (const auto& c :
         std::vector<Case>{{"yes", 1}, {"1", 1}, {"true", 0}, {"YES", 0}, {"0", 0}, {nullptr, 0}}) {
        Attrs with{{"DEVIP", "h"},
                   {"HTTP_PORT", "80"},
                   {"USEREVENTS", "[]"},
                   {"ACKNOWLEDGE_REQUIRED", c.value ? c.value : ""}};
        Attrs without{{"DEVIP", "h"}, {"HTTP_PORT", "80"}, {"USEREVENTS", "[]"}};
        auto state = hik::hikvision_sensor_init((c.value ? with : without).get(), "1a");
        ASSERT_TRUE(state);
        EXPECT_EQ(state->ack_required, c.expected) << (c.value ? c.value : "absent");
    }
}

TEST_F(InitTest, RealmOfTheDeviceElseTheGlobalOne) {
    Attrs attrs{{"DEVIP", "h"}, {"HTTP_PORT", "80"}, {"USEREVENTS", "[]"}};
    zarn_set_realm("1a", "device-realm");
    {
        LogCapture log;
        auto state = hik::hikvision_sensor_init(attrs.get(), "1a");
        ASSERT_TRUE(state);
        EXPECT_STREQ(state->realm.get(), "device-realm");
        EXPECT_FALSE(log.contains("WARNING"));
    }
    zarn_set_realm("1a", nullptr);
    {
        LogCapture log;
        auto state = hik::hikvision_sensor_init(attrs.get(), "1a");
        ASSERT_TRUE(state);
        EXPECT_STREQ(state->realm.get(), "site-realm");
        EXPECT_TRUE(log.contains("REALM attribute for '1a' not found"));
    }
    zarn_set_realm(nullptr, nullptr);
    {
        LogCapture log;
        EXPECT_EQ(hik::hikvision_sensor_init(attrs.get(), "1a"), nullptr);
        EXPECT_TRUE(log.contains("Global REALM attribute not found"));
    }
}

TEST_F(InitTest, TraceFollowsTheGlobalVerboseBit) {
    Attrs attrs{{"DEVIP", "h"}, {"HTTP_PORT", "80"}, {"USEREVENTS", "[]"}};
    zarn_options = ZARN_OPT_FLAG_VERBOSE | 0x5;
    auto state = hik::hikvision_sensor_init(attrs.get(), "1a");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->verbose.load(), 0x40000000);
    EXPECT_EQ(zarn::common::objid_number(state->objid), 0x1aULL);
}

// ---- the plug-in as the host loads it ----

class PluginTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        host_ = std::make_unique<zarn::test::PluginHost>(std::vector<std::string>{"mod_hiksensor"});
    }
    static void TearDownTestSuite() { host_.reset(); }
    void SetUp() override {
        zarn_set_realm(nullptr, "site-realm");
        iface_ = host_->device_interface("Hikvision");
        ASSERT_NE(iface_, nullptr);
    }
    void TearDown() override { zarn_set_realm(nullptr, nullptr); }

    // Runs a CLI command; returns (result code, output).
    static std::pair<int, std::string> cli(std::vector<const char*> words) {
        FILE* out = std::tmpfile();
        int rc = zarn_cli_command_words(fileno(out), static_cast<int>(words.size()), words.data());
        std::fflush(out);
        std::rewind(out);
        std::string text;
        for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
        std::fclose(out);
        return {rc, text};
    }

    static inline std::unique_ptr<zarn::test::PluginHost> host_;
    zarn_device_interface* iface_ = nullptr;
};

TEST_F(PluginTest, RecordsAsRegistered) {
    EXPECT_EQ(iface_->type, 3);
    EXPECT_STREQ(iface_->name, "Hikvision");
    EXPECT_EQ(iface_->discovery, nullptr);
    EXPECT_NE(iface_->probe, nullptr);
    EXPECT_NE(iface_->control, nullptr);
    EXPECT_NE(iface_->stats, nullptr);
    auto modules = host_->plugins();
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].name, "mod_hiksensor");
    EXPECT_EQ(modules[0].description, "Hikvision sensors support");
    bool found = false;
    for (const auto& c : host_->cli_commands()) {
        if (c.command != "sensor probe hikvision") continue;
        found = true;
        EXPECT_EQ(c.summary, "Probe Hikvision sensor");
        EXPECT_EQ(c.usage.rfind("Usage: sensor probe hikvision <url>\n       Probe Hikvision sensor\n"
                                "       Example: sensor probe hikvision http://",
                                0),
                  0u)
            << c.usage;
        EXPECT_NE(c.usage.find(":8000\n"), std::string::npos) << c.usage;
    }
    EXPECT_TRUE(found);
}

TEST_F(PluginTest, ControlStatsStopAndDestroy) {
    Attrs attrs{{"OBJID", "1a"}, {"DEVIP", "h"}, {"HTTP_PORT", "80"}, {"USEREVENTS", R"(["VMD"])"}};
    zarn_options = ZARN_OPT_FLAG_VERBOSE;
    void* state = nullptr;
    ASSERT_EQ(iface_->init(attrs.get(), "1a", &state), 0);
    zarn_options = 0;
    ASSERT_NE(state, nullptr);
    auto* sensor = static_cast<hikvision_sensor_state*>(state);
    EXPECT_EQ(sensor->verbose.load(), 0x40000000);

    char* error = nullptr;
    int32_t off = 0, on = 5;
    zarn_control_msg other{2, &on};
    EXPECT_EQ(iface_->control(state, &other, &error), 0);
    EXPECT_EQ(sensor->verbose.load(), 0x40000000) << "type 2 is ignored";
    zarn_control_msg verbose_off{1, &off};
    EXPECT_EQ(iface_->control(state, &verbose_off, &error), 0);
    EXPECT_EQ(sensor->verbose.load(), 0);
    zarn_control_msg verbose_on{1, &on};
    EXPECT_EQ(iface_->control(state, &verbose_on, &error), 0);
    EXPECT_EQ(sensor->verbose.load(), 5);
    EXPECT_EQ(error, nullptr);

    zarn_device_stats stats = iface_->stats(state);
    for (const auto& slot : stats.slot) EXPECT_EQ(slot.u, 0u);
    iface_->stop(state);
    EXPECT_EQ(sensor->stop.load(), 1);
    iface_->destroy(state);
}

TEST_F(PluginTest, InitFailureKeepsNothing) {
    Attrs attrs{{"DEVIP", "h"}, {"HTTP_PORT", "80"}, {"USEREVENTS", "not json"}};
    void* state = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(iface_->init(attrs.get(), "1a", &state), -1);
    EXPECT_EQ(state, reinterpret_cast<void*>(0x1)) << "nothing stored on failure";
}

TEST_F(PluginTest, CliArgumentsAndBadUrls) {
    auto [rc, out] = cli({"sensor", "probe", "hikvision"});
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out.rfind("Usage: sensor probe hikvision <url>\n", 0), 0u)
        << "the host shows the usage: " << out;

    std::tie(rc, out) = cli({"sensor", "probe", "hikvision", "ftp://user:pw@192.0.2.1:21"});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(
        out, "Probing 'ftp://user:pw@192.0.2.1:21'. Please wait...\nWrong url: ftp://user:pw@192.0.2.1:21\n");
}

TEST_F(PluginTest, ProbeOfAClosedPortReportsTheTransferError) {
    ClosedPort closed;
    const std::string url = "http://127.0.0.1:" + closed.text();
    auto [rc, out] = cli({"sensor", "probe", "hikvision", url.c_str()});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "Probing '" + url + "'. Please wait...\nERROR: 'Couldn't connect to server'\n");
}

}  // namespace
