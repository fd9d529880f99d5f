// The password cipher, the attributes read at initialisation, the state file and the event rule.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "lenel_state.hpp"
#include "lenel_test_support.hpp"
#include "zarn/utils.h"

using namespace lenel;
using lenel_test::Attrs;
using lenel_test::LogCapture;
using lenel_test::SpoolDir;

namespace {

constexpr char kPasswd[] = "4ZcdLjCL";  // "secret" enciphered with the key "00000b01"

struct Realm {
    Realm() { zarn_set_realm(nullptr, "global-realm"); }
    ~Realm() { zarn_set_realm(nullptr, nullptr); }
};

Attrs gateway_attrs(const std::string& passwd = kPasswd) {
    return Attrs{{"OBJID", "00000b01"},
                 {"DEVIP", "127.0.0.1"},
                 {"HTTP_PORT", "8080"},
                 {"LENEL_SCHEME", "http"},
                 {"LENEL_DIRECTORY", "id-1"},
                 {"LENEL_PROTO_VERSION", "1.0"},
                 {"LENEL_MAPPED_DEVICES", R"({"007/012/000":["cam-a"]})"},
                 {"LENEL_SUBSCRIBED_EVENTS", R"({"004/013":{"type":"ALERT"}})"},
                 {"USRNAME", "opuser"},
                 {"PASSWD", passwd}};
}

TEST(LenelCrypt, Rc4Vector) {
    const std::string key = "00000b01";
    const unsigned char plain[] = "secret";
    unsigned char out[6] = {};
    ASSERT_EQ(do_crypt(plain, 6, out, reinterpret_cast<const unsigned char*>(key.data()), 8, 1), 0);
    const unsigned char expected[] = {0xe1, 0x97, 0x1d, 0x2e, 0x30, 0x8b};
    EXPECT_EQ(std::memcmp(out, expected, 6), 0);
    char text[16] = {};
    zarn_base64encode(text, out, 6, sizeof text);
    EXPECT_STREQ(text, kPasswd);
    unsigned char back[7] = {};
    ASSERT_EQ(do_crypt(out, 6, back, reinterpret_cast<const unsigned char*>(key.data()), 8, 0), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(back), "secret");
    // A key shorter than RC4's default length is used as it is, not padded.
    unsigned char short_key_out[6] = {};
    ASSERT_EQ(do_crypt(plain, 6, short_key_out, reinterpret_cast<const unsigned char*>("0b01"), 4, 1), 0);
    EXPECT_NE(std::memcmp(short_key_out, expected, 6), 0);
}

TEST(LenelCrypt, DecipherPassword) {
    LogCapture log;
    EXPECT_EQ(decipher_password(kPasswd, "00000b01"), "secret");
    EXPECT_FALSE(decipher_password("", "00000b01"));
    EXPECT_TRUE(log.logged("Incorrect password\n"));
    log.clear();
    EXPECT_FALSE(decipher_password(nullptr, "00000b01"));
    EXPECT_TRUE(log.logged("Incorrect password\n"));
    log.clear();
    EXPECT_FALSE(decipher_password(kPasswd, ""));  // no key to decipher with
    EXPECT_TRUE(log.logged("Could not understand password...\n"));
}

TEST(LenelInit, MissingAttributes) {
    const char* required[] = {"OBJID",
                              "DEVIP",
                              "HTTP_PORT",
                              "LENEL_SCHEME",
                              "LENEL_DIRECTORY",
                              "LENEL_PROTO_VERSION",
                              "LENEL_MAPPED_DEVICES",
                              "LENEL_SUBSCRIBED_EVENTS"};
    SpoolDir spool;
    Realm realm;
    for (size_t missing = 0; missing < std::size(required); ++missing) {
        // Every attribute after the missing one is missing too: only the first is reported.
        zarn_variable* head = nullptr;
        zarn_variable** tail = &head;
        for (size_t i = 0; i < missing; ++i) {
            *tail = zarn_variable_new(required[i], "{}", "");
            tail = &(*tail)->next;
        }
        LogCapture log;
        EXPECT_EQ(init_gateway_state(head), nullptr);
        const auto messages = log.messages();
        ASSERT_EQ(messages.size(), 1u) << required[missing];
        EXPECT_EQ(messages[0], std::string("No '") + required[missing] + "' attribute");
        zarn_variables_destroy(head);
    }
}

TEST(LenelInit, FailuresAfterTheAttributes) {
    SpoolDir spool;
    Realm realm;
    {
        LogCapture log;
        Attrs attrs = gateway_attrs("");
        EXPECT_EQ(init_gateway_state(attrs.get()), nullptr);
        EXPECT_TRUE(log.logged("Incorrect password\n"));
    }
    {
        LogCapture log;
        Attrs attrs{{"OBJID", "00000b01"},
                    {"DEVIP", "h"},
                    {"HTTP_PORT", "1"},
                    {"LENEL_SCHEME", "http"},
                    {"LENEL_DIRECTORY", "d"},
                    {"LENEL_PROTO_VERSION", "1.0"},
                    {"LENEL_MAPPED_DEVICES", "[]"},
                    {"LENEL_SUBSCRIBED_EVENTS", "[]"},
                    {"PASSWD", kPasswd}};
        EXPECT_EQ(init_gateway_state(attrs.get()), nullptr);
        // Events are filled first.
        EXPECT_TRUE(log.logged("Cannot process LENEL_SUBSCRIBED_EVENTS. It's not a json.\n"));
        EXPECT_TRUE(log.logged("Failed to fill events from config to hash table\n"));
        EXPECT_FALSE(log.contains("LENEL_MAPPED_DEVICES"));
    }
    {
        zarn_set_realm(nullptr, nullptr);
        LogCapture log;
        Attrs attrs = gateway_attrs();
        EXPECT_EQ(init_gateway_state(attrs.get()), nullptr);
        EXPECT_TRUE(log.logged("REALM attribute for '00000b01' not found\n"));
        EXPECT_TRUE(log.logged("Global REALM attribute not found\n"));
    }
}

TEST(LenelStateFile, NewFileThenRoundTrip) {
    SpoolDir spool;
    Realm realm;
    Attrs attrs = gateway_attrs();
    const std::string path = spool.path() + "/.gateway_00000b01";
    {
        LogCapture log;
        auto state = init_gateway_state(attrs.get());
        ASSERT_TRUE(state);
        EXPECT_TRUE(log.logged("Creating default config file for lenel gateway: '" + path + "'\n"));
        EXPECT_EQ(state->password, "secret");
        EXPECT_EQ(state->state_file_path, path);
        EXPECT_EQ(state->subscription_id, -1);
        EXPECT_FALSE(state->session_token);
        EXPECT_EQ(state->window.saved_time, 0);
        EXPECT_STREQ(state->realm.get(), "global-realm");
        EXPECT_FALSE(std::filesystem::exists(path));  // written at the first save only
        save_state_file(*state);
        const std::string text = lenel_test::file_text(path);
        EXPECT_EQ(text.substr(0, text.find('\n')), "; Corvane lenel");
        EXPECT_NE(text.find("[general]"), std::string::npos);
        EXPECT_NE(text.find("SUBSCRIPTION_ID = -1"), std::string::npos) << text;
        EXPECT_NE(text.find("TIME = 0"), std::string::npos) << text;

        // A session, a subscription and a settled window.
        state->session_token = "tok\"en";
        state->subscription_id = 42;
        state->window.take(1000);
        state->window.take(1005);
        save_state_file(*state);
    }
    {
        LogCapture log;
        auto state = init_gateway_state(attrs.get());
        ASSERT_TRUE(state);
        EXPECT_FALSE(log.contains("Creating default config file"));
        ASSERT_TRUE(state->session_token);
        EXPECT_EQ(*state->session_token, "tok\"en");
        EXPECT_EQ(state->subscription_id, 42);
        EXPECT_EQ(state->window.saved_time, 1005);
        EXPECT_EQ(state->window.last_event_time, 1005);
        EXPECT_EQ(state->window.catchup_end, 0);
    }
}

TEST(LenelStateFile, MissingVariables) {
    SpoolDir spool;
    Realm realm;
    const std::string path = spool.path() + "/.gateway_00000b01";
    const struct {
        const char* text;
        const char* first;
    } cases[] = {
        {"[general]\nSESSION_TOKEN = a\nSUBSCRIPTION_ID = 1\n", "Failed to receive timestamp from config"},
        {"[general]\nTIME = 5\nSUBSCRIPTION_ID = 1\n", "Failed to receive session token from config"},
        {"[general]\nTIME = 5\nSESSION_TOKEN = a\n", "Failed to receive subscription id from config"},
        {"[other]\nTIME = 5\n", nullptr},
    };
    for (const auto& c : cases) {
        std::ofstream(path) << c.text;
        LogCapture log;
        Attrs attrs = gateway_attrs();
        EXPECT_EQ(init_gateway_state(attrs.get()), nullptr) << c.text;
        if (c.first)
            EXPECT_TRUE(log.logged(c.first)) << c.text;
        else
            EXPECT_TRUE(log.logged("Invalid config file '" + path + "'")) << c.text;
        EXPECT_TRUE(log.logged("Failed to read data about previous session from config file\n")) << c.text;
    }
    // Empty values: an empty token stays a token, an empty id is 0.
    std::ofstream(path) << "[general]\nSESSION_TOKEN =\nSUBSCRIPTION_ID =\nTIME =\n";
    Attrs attrs = gateway_attrs();
    auto state = init_gateway_state(attrs.get());
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->session_token);
    EXPECT_EQ(*state->session_token, "");
    EXPECT_EQ(state->subscription_id, 0);
}

TEST(LenelStateFile, SaveFailureIsLogged) {
    lenel_gateway_state state;
    LogCapture log;
    save_state_file(state);
    EXPECT_TRUE(log.logged("Cannot get general category\n"));
    SpoolDir spool;
    Realm realm;
    Attrs attrs = gateway_attrs();
    auto loaded = init_gateway_state(attrs.get());
    ASSERT_TRUE(loaded);
    loaded->state_file_path = spool.path() + "/missing-folder/.gateway_00000b01";
    save_state_file(*loaded);
    EXPECT_TRUE(log.logged("Cannot write config file '" + loaded->state_file_path + "'\n"));
}

TEST(LenelEventWindow, Rule) {
    struct Step {
        int64_t v;
        bool taken;
        int64_t last, end;
    };
    const struct {
        int64_t saved;
        std::vector<Step> steps;
    } cases[] = {
        // A restart with a saved time: the first event only moves the time, the next newer one fixes the end.
        {1000,
         {{1005, false, 1005, 0},
          {1005, false, 1005, 0},
          {1006, true, 1006, 1005},
          {1007, true, 1007, 1005}}},
        // First run: nothing saved, the first event only sets the time.
        {0, {{50, false, 50, 0}, {40, false, 50, 0}, {60, true, 60, 50}}},
        // Once the end is fixed every event is taken, older ones too.
        {10, {{20, false, 20, 0}, {30, true, 30, 20}, {25, true, 25, 20}}},
    };
    for (const auto& c : cases) {
        EventWindow w;
        w.saved_time = w.last_event_time = c.saved;
        for (const auto& s : c.steps) {
            EXPECT_EQ(w.take(s.v), s.taken) << c.saved << " " << s.v;
            EXPECT_EQ(w.last_event_time, s.last) << c.saved << " " << s.v;
            EXPECT_EQ(w.catchup_end, s.end) << c.saved << " " << s.v;
        }
    }
}

TEST(LenelEventWindow, TimeToSaveWaitsForTheCatchUp) {
    EventWindow w;
    w.saved_time = w.last_event_time = 1000;
    EXPECT_EQ(w.time_to_save(), 1000);
    w.take(1005);
    w.take(1006);
    EXPECT_TRUE(w.catchup_due());
    EXPECT_EQ(w.time_to_save(), 1000);  // the window 1000..1005 is not fetched yet
    w.catchup_fetched = true;
    EXPECT_FALSE(w.catchup_due());
    EXPECT_EQ(w.time_to_save(), 1006);

    EventWindow first_run;
    first_run.take(50);
    EXPECT_EQ(first_run.time_to_save(), 0);
    first_run.take(60);
    EXPECT_FALSE(first_run.catchup_due());
    EXPECT_EQ(first_run.time_to_save(), 60);
}

}  // namespace
