// Log line format, debug gating (global level, per-module levels under bit 0x800000) and the capture sink.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#define ZARN_MODULE "mod_example"
#include "zarn/logger.h"

namespace {

struct Capture {
    Capture() {
        zarn_log_set_stderr(0);
        zarn_log_set_sink(
            [](int level, const char* line, void* user) {
                auto* self = static_cast<Capture*>(user);
                std::lock_guard lock(self->mutex);
                self->lines.emplace_back(line);
                self->levels.push_back(level);
            },
            this);
    }
    ~Capture() {
        zarn_log_set_sink(nullptr, nullptr);
        zarn_log_set_stderr(1);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<int> levels;
};

TEST(Logger, LineFormat) {
    Capture cap;
    zarn_log(LOG_WARNING, "REALM attribute for '%s' not found\n", "0000a1");
    ASSERT_EQ(cap.lines.size(), 1u);
    std::regex format(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] WARNING\[\d+\] test_logger\.cpp:\d+ TestBody: REALM attribute for '0000a1' not found$)");
    EXPECT_TRUE(std::regex_match(cap.lines[0], format)) << cap.lines[0];
    EXPECT_EQ(cap.levels[0], ZARN_LOG_LEVEL_WARNING);
}

TEST(Logger, DebugGating) {
    struct Case {
        int global;
        unsigned options;
        const char* module_name;  // module or file given a level
        int module_level;
        int line_level;
        bool written;
    } cases[] = {
        {0, 0, nullptr, 0, 1, false},
        {4, 0, nullptr, 0, 4, true},
        {4, 0, nullptr, 0, 5, false},
        {0, ZARN_OPT_FLAG_DEBUG_MODULE, "mod_example", 8, 8, true},
        {0, ZARN_OPT_FLAG_DEBUG_MODULE, "mod_example", 8, 9, false},
        {0, 0, "mod_example", 8, 8, false},  // module levels count only with the option bit
        {0, ZARN_OPT_FLAG_DEBUG_MODULE, "test_logger.cpp", 3, 3, true},  // by source file
        {0, ZARN_OPT_FLAG_DEBUG_MODULE, "test_logger", 3, 2, true},
        {0, ZARN_OPT_FLAG_DEBUG_MODULE, "mod_other", 10, 1, false},
    };
    for (const auto& c : cases) {
        Capture cap;
        option_debug = c.global;
        zarn_options = c.options;
        if (c.module_name) zarn_debug_set_by_module(c.module_name, c.module_level);
        zarn_debug(c.line_level, "probe %d", c.line_level);
        EXPECT_EQ(cap.lines.size(), c.written ? 1u : 0u)
            << c.global << " " << (c.module_name ? c.module_name : "-") << " " << c.line_level;
        if (c.module_name) zarn_debug_set_by_module(c.module_name, 0);
    }
    option_debug = 0;
    zarn_options = 0;
}

TEST(Logger, VerboseAndCliOutput) {
    Capture cap;
    zarn_verbose("Parsed event: type:'%s'", "VMD");
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_NE(cap.lines[0].find("VERBOSE["), std::string::npos);
    EXPECT_NE(cap.lines[0].find("Parsed event: type:'VMD'"), std::string::npos);
}

}  // namespace
