// Variables, categories and configuration files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "subprocess.hpp"
#include "zarn/config.h"
#include "zarn/json.h"
#include "zarn/memory.h"

namespace fs = std::filesystem;

namespace {

class ConfigFile : public ::testing::Test {
  protected:
    std::string write(const std::string& name, const std::string& text) {
        std::string path = tmp_ / name;
        zarn::test::write_file(path, text);
        return path;
    }
    static std::string read(const std::string& path) { return zarn::test::read_file(path); }
    zarn::test::TempDir tmp_;
    const std::string dir_ = tmp_.path();
};

TEST_F(ConfigFile, SaveWritesCommentAndRoundTripsJsonValues) {
    zarn_config* cfg = zarn_config_new();
    zarn_category* general = zarn_category_new("general", "", -1);
    zarn_category_append(cfg, general);
    const std::string json = R"(["VMD","line;detection","a = b","\u00B0 [x]"])";
    zarn_variable_append(general, zarn_variable_new("SESSION_TOKEN", "", ""));
    zarn_variable_append(general, zarn_variable_new("SUBSCRIPTION_ID", "-1", ""));
    zarn_variable_append(general, zarn_variable_new("USEREVENTS", json.c_str(), ""));
    // Upsert keeps the place of the variable it replaces and appends a new one.
    zarn_variable_upsert(general, zarn_variable_new("SUBSCRIPTION_ID", "17", ""));
    zarn_variable_upsert(general, zarn_variable_new("TIME", "1700000000", ""));

    std::string path = dir_ + "/.gateway_0001";
    ASSERT_EQ(zarn_config_text_file_save(path.c_str(), cfg, "Corvane lenel"), 0);
    zarn_config_destroy(cfg);
    std::string text = read(path);
    EXPECT_EQ(text.rfind("; Corvane lenel\n", 0), 0u) << text;

    zarn_config* back = zarn_config_load2(path.c_str(), "test", 0);
    ASSERT_NE(back, nullptr);
    ASSERT_NE(back, ZARN_CONFIG_FILEINVALID);
    zarn_category* g = zarn_category_get(back, "general", nullptr);
    ASSERT_NE(g, nullptr);
    zarn_variable* v = zarn_category_first(g);
    const char* expected[][2] = {{"SESSION_TOKEN", ""},
                                 {"SUBSCRIPTION_ID", "17"},
                                 {"USEREVENTS", json.c_str()},
                                 {"TIME", "1700000000"}};
    for (auto& [name, value] : expected) {
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v->name, name);
        EXPECT_STREQ(v->value, value);
        v = v->next;
    }
    EXPECT_EQ(v, nullptr);
    zarn_json* parsed = zarn_json_load_string(zarn_variable_find(zarn_category_first(g), "USEREVENTS"), 0);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(zarn_json_array_size(parsed), 4u);
    zarn_json_unref(parsed);
    zarn_config_destroy(back);
}

TEST_F(ConfigFile, TrailingCommentsEndValuesOutsideStrings) {
    struct Case {
        const char* line;
        const char* value;
    } cases[] = {
        {"K = 8   ; debug level", "8"},
        {"K = data\t# where", "data"},
        {"K = a;b", "a;b"},     // no whitespace before the mark: part of the value
        {"K = a#b ;c", "a#b"},  // the first mark after whitespace ends it
        {"K = [\"VMD ; x\",\"a # b\"] ; list", "[\"VMD ; x\",\"a # b\"]"},
        {"K = \"q \\\" ;still\" ; end", "\"q \\\" ;still\""},  // an escaped quote stays inside
        {"K = ; only a comment", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string path = write("c" + std::to_string(n++) + ".conf", std::string("[x]\n") + c.line + "\n");
        zarn_config* cfg = zarn_config_load2(path.c_str(), "test", 0);
        ASSERT_TRUE(cfg && cfg != ZARN_CONFIG_FILEINVALID) << c.line;
        EXPECT_STREQ(zarn_variable_find(zarn_category_first(zarn_category_get(cfg, "x", nullptr)), "K"),
                     c.value)
            << c.line;
        zarn_config_destroy(cfg);
    }
}

TEST_F(ConfigFile, SaveRefusesValuesThatWouldReadBackCut) {
    for (const char* value : {"a ;b", "x\t#y", ";starts", "#starts"}) {
        zarn_config* cfg = zarn_config_new();
        zarn_category* cat = zarn_category_new("x", "", -1);
        zarn_category_append(cfg, cat);
        zarn_variable_append(cat, zarn_variable_new("K", value, ""));
        EXPECT_EQ(zarn_config_text_file_save((dir_ + "/out.conf").c_str(), cfg, "c"), -1) << value;
        zarn_config_destroy(cfg);
    }
}

TEST_F(ConfigFile, MissingFileGivesNull) {
    EXPECT_EQ(zarn_config_load2((dir_ + "/nope.conf").c_str(), "test", 0), nullptr);
}

TEST_F(ConfigFile, MalformedFilesNameTheLine) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char* expected;  // part of the error
    } cases[] = {
        {"[general]\nfoo\n", ":2: expected 'NAME = value'"},
        {"a = b\n", ":1: variable outside of a category"},
        {"[general\n", ":1: category line without ']'"},
        {"; c\n[]\n", ":2: empty category name"},
        {"[x]\n = v\n", ":2: empty variable name"},
        {"[x]\nA = 1\n[y] junk\n", ":3: text after category name"},
        {"[x]\nA = 1\0\n"s, ":2: zero byte"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string path = write("bad" + std::to_string(n++) + ".conf", c.text);
        char* error = nullptr;
        EXPECT_EQ(zarn_config_load_verbose(path.c_str(), &error), ZARN_CONFIG_FILEINVALID) << c.text;
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::string(error).find(path + c.expected), std::string::npos) << error;
        zarn_free(error);
        EXPECT_EQ(zarn_config_load2(path.c_str(), "test", 0), ZARN_CONFIG_FILEINVALID);
    }
}

TEST_F(ConfigFile, CommentsBlanksAndSpacing) {
    std::string path = write("ok.conf", "; comment\n# other\n\n [ general ] \n  debug=3  \nrealm =  a b  \n");
    zarn_config* cfg = zarn_config_load2(path.c_str(), "test", 0);
    ASSERT_NE(cfg, nullptr);
    ASSERT_NE(cfg, ZARN_CONFIG_FILEINVALID);
    zarn_category* g = zarn_category_get(cfg, "general", nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(zarn_variable_find(zarn_category_first(g), "debug"), "3");
    EXPECT_STREQ(zarn_variable_find(zarn_category_first(g), "realm"), "a b");
    EXPECT_EQ(zarn_variable_find(zarn_category_first(g), "missing"), nullptr);
    EXPECT_EQ(zarn_category_get_lineno(g), 4);
    zarn_config_destroy(cfg);
}

TEST_F(ConfigFile, SaveRefusesValuesItCouldNotReadBack) {
    zarn_config* cfg = zarn_config_new();
    zarn_category* g = zarn_category_new("general", "", -1);
    zarn_category_append(cfg, g);
    zarn_variable_append(g, zarn_variable_new("TOKEN", "two\nlines", ""));
    std::string path = dir_ + "/state";
    EXPECT_EQ(zarn_config_text_file_save(path.c_str(), cfg, "x"), -1);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(zarn_config_text_file_save((dir_ + "/no/such/dir/state").c_str(), cfg, "x"), -1);
    zarn_config_destroy(cfg);
}

}  // namespace
