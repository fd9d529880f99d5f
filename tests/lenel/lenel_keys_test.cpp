// Keys, their hash, and the mapping tables read from the two attributes.
#include <gtest/gtest.h>

#include "lenel_devices.hpp"
#include "lenel_events.hpp"
#include "lenel_keys.hpp"
#include "lenel_test_support.hpp"

using namespace lenel;
using lenel_test::LogCapture;

namespace {

TEST(LenelKeys, HashValues) {
    const struct {
        const char* key;
        int hash;
    } cases[] = {{"", 5381}, {"a", 177604}, {"001/002/003", 1443860757}};
    for (const auto& c : cases) {
        EXPECT_EQ(key_hash(c.key), c.hash) << c.key;
        // A bare key and the same key inside a record hash alike, in both tables.
        char id[32];
        std::snprintf(id, sizeof id, "%s", c.key);
        mapped_device device{id, 0, nullptr};
        mapped_event event{id, 0};
        EXPECT_EQ(device_hash_cb(c.key, OBJ_SEARCH_KEY), c.hash);
        EXPECT_EQ(device_hash_cb(&device, 0), c.hash);
        EXPECT_EQ(event_hash_cb(c.key, OBJ_SEARCH_KEY), c.hash);
        EXPECT_EQ(event_hash_cb(&event, 0), c.hash);
    }
    // Long keys wrap modulo 2^32 and stay non-negative.
    EXPECT_GE(key_hash(std::string(10000, '\xff').c_str()), 0);
}

TEST(LenelKeys, KeyTexts) {
    EXPECT_EQ(device_key(7, 12, 0), "007/012/000");
    EXPECT_EQ(device_key(1, 2, 3), "001/002/003");
    EXPECT_EQ(device_key(1234, 65535, 5), "1234/65535/005");  // larger numbers keep all their digits
    EXPECT_EQ(event_key(4, 13), "004/013");
    EXPECT_EQ(event_key(255, 1000), "255/1000");
}

TEST(LenelKeys, Comparison) {
    char id[] = "001/002/003";
    mapped_device device{id, 0, nullptr};
    mapped_device other{nullptr, 0, nullptr};
    EXPECT_EQ(device_cmp_cb(&device, const_cast<char*>("001/002/003"), OBJ_SEARCH_KEY), CMP_MATCH | CMP_STOP);
    EXPECT_EQ(device_cmp_cb(&device, const_cast<char*>("1/2/3"), OBJ_SEARCH_KEY), 0);
    EXPECT_EQ(device_cmp_cb(&device, &device, 0), CMP_MATCH | CMP_STOP);
    EXPECT_EQ(device_cmp_cb(&other, const_cast<char*>("001/002/003"), OBJ_SEARCH_KEY),
              0);  // null id: no match
    EXPECT_EQ(device_cmp_cb(&device, &other, 0), 0);
    mapped_event event{id, 1};
    EXPECT_EQ(event_cmp_cb(&event, const_cast<char*>("001/002/003"), OBJ_SEARCH_KEY), CMP_MATCH | CMP_STOP);
    EXPECT_EQ(event_cmp_cb(&event, const_cast<char*>("001/002/003 "), OBJ_SEARCH_KEY), 0);
}

TEST(LenelTables, DevicesAndEventsFilled) {
    LogCapture log;
    auto state = lenel_test::make_state(R"({"007/012/000":["cam-a","cam-b"],"001/000/000":[]})",
                                        R"({"004/013":{"type":"ALERT","x":1},"004/014":{"type":"INFO"},)"
                                        R"("004/015":{"type":"alert"},"004/016":{"type":5}})");
    ASSERT_TRUE(state->mapped_devices);
    ASSERT_TRUE(state->mapped_events);
    EXPECT_EQ(ao2_container_count(state->mapped_devices.get()), 2);
    EXPECT_EQ(ao2_container_count(state->mapped_events.get()), 4);
    auto device = find_mapped_device(*state, "007/012/000");
    ASSERT_TRUE(device);
    ASSERT_EQ(device->count, 2u);
    EXPECT_STREQ(device->devices[0], "cam-a");
    EXPECT_STREQ(device->devices[1], "cam-b");
    auto empty = find_mapped_device(*state, "001/000/000");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->count, 0u);
    EXPECT_FALSE(find_mapped_device(*state, "7/12/0"));
    const struct {
        const char* key;
        int type;
    } types[] = {{"004/013", 1}, {"004/014", 2}, {"004/015", 0}, {"004/016", 0}};
    for (const auto& t : types) {
        auto event = find_mapped_event(*state, t.key);
        ASSERT_TRUE(event) << t.key;
        EXPECT_EQ(event->type, t.type) << t.key;
    }
}

TEST(LenelTables, Refusals) {
    const struct {
        const char* devices;
        const char* events;
        int devices_result;
        int events_result;
        const char* message;
    } cases[] = {
        {"[]", "{}", -1, 0, "Cannot process LENEL_MAPPED_DEVICES. It's not a json.\n"},
        {"{}", "\"text\"", 0, -1, "Cannot process LENEL_SUBSCRIBED_EVENTS. It's not a json.\n"},
        {"not json", "{}", -1, 0, "Cannot process LENEL_MAPPED_DEVICES. It's not a json.\n"},
        {R"({"001/000/000":"cam"})", "{}", -1, 0, "Failed to parse array for lenel device: '001/000/000'\n"},
        {R"({"001/000/000":["cam",5]})", "{}", -1, 0,
         "Failed to parse array for lenel device: '001/000/000'\n"},
        {R"({"001/000/000":[null]})", "{}", -1, 0, "Failed to parse array for lenel device: '001/000/000'\n"},
        {"{}", R"({"004/013":{}})", 0, -1, "Failed to parse mapped type of event\n"},
        {"{}", R"({"004/013":"ALERT"})", 0, -1, "Failed to parse mapped type of event\n"},
        {"{}", "{}", 0, 0, "Absent mapped devices\n"},
        {"{}", "{}", 0, 0, "Absent mapped events\n"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        lenel_gateway_state state;
        EXPECT_EQ(fill_events(state, c.events), c.events_result) << c.events;
        EXPECT_EQ(fill_devices(state, c.devices), c.devices_result) << c.devices;
        EXPECT_TRUE(log.logged(c.message)) << c.message;
    }
}

TEST(LenelTables, EmptyObjectsLeaveNoTable) {
    LogCapture log;
    auto state = lenel_test::make_state("{}", "{}");
    EXPECT_FALSE(state->mapped_devices);
    EXPECT_FALSE(state->mapped_events);
    EXPECT_FALSE(find_mapped_device(*state, "001/002/003"));
    EXPECT_FALSE(find_mapped_event(*state, "001/002"));
}

}  // namespace
