// Text helpers and descriptor flags.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zarn/logger.h"
#include "zarn/utils.h"

namespace {

TEST(Text, TrueAndFalseWords) {
    for (const char* word : {"yes", "YES", "true", "True", "y", "t", "1", "on", "On"}) {
        EXPECT_NE(zarn_true(word), 0) << word;
        EXPECT_EQ(zarn_false(word), 0) << word;
    }
    for (const char* word : {"no", "NO", "false", "n", "f", "0", "off", "OFF"}) {
        EXPECT_NE(zarn_false(word), 0) << word;
        EXPECT_EQ(zarn_true(word), 0) << word;
    }
    for (const char* word : {"", "2", "yes ", " true", "enabled", "truex"}) {
        EXPECT_EQ(zarn_true(word), 0) << word;
        EXPECT_EQ(zarn_false(word), 0) << word;
    }
    EXPECT_EQ(zarn_true(nullptr), 0);
    EXPECT_EQ(zarn_false(nullptr), 0);
}

TEST(Text, StringsEqual) {
    EXPECT_NE(zarn_strings_equal("yes", "yes"), 0);
    EXPECT_NE(zarn_strings_equal("", ""), 0);
    EXPECT_EQ(zarn_strings_equal("yes", "Yes"), 0);
    EXPECT_EQ(zarn_strings_equal("yes", nullptr), 0);
    EXPECT_EQ(zarn_strings_equal(nullptr, "yes"), 0);
    EXPECT_EQ(zarn_strings_equal(nullptr, nullptr), 0);
}

TEST(Text, CopyStringAlwaysTerminates) {
    const struct {
        const char* src;
        size_t size;
        const char* expected;
    } cases[] = {{"camera", 16, "camera"},
                 {"camera", 7, "camera"},
                 {"camera", 6, "camer"},
                 {"camera", 1, ""},
                 {"", 4, ""},
                 {nullptr, 4, ""}};
    for (const auto& c : cases) {
        std::vector<char> buf(c.size + 4, '#');
        EXPECT_EQ(zarn_copy_string(buf.data(), c.src, c.size), buf.data());
        EXPECT_STREQ(buf.data(), c.expected);
        for (size_t i = c.size; i < buf.size(); ++i) EXPECT_EQ(buf[i], '#');
    }
    char untouched[2] = {'x', '\0'};
    zarn_copy_string(untouched, "abc", 0);
    EXPECT_EQ(untouched[0], 'x');
}

std::vector<std::string> split(const char* text, char sep, uint32_t flags) {
    std::string copy = text;
    char* iter = copy.data();
    std::vector<std::string> tokens;
    while (char* token = zarn_strsep(&iter, sep, flags)) tokens.emplace_back(token);
    EXPECT_EQ(iter, nullptr);
    return tokens;
}

TEST(Text, StrsepSplitsAndStrips) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split("VMD,IO,PIR", ',', 0), (V{"VMD", "IO", "PIR"}));
    EXPECT_EQ(split(" VMD , IO ,PIR ", ',', ZARN_STRSEP_STRIP), (V{"VMD", "IO", "PIR"}));
    EXPECT_EQ(split(" VMD , IO", ',', 0), (V{" VMD ", " IO"}));
    EXPECT_EQ(split("a,,b,", ',', 0), (V{"a", "", "b", ""}));
    EXPECT_EQ(split("", ',', 0), (V{""}));
    EXPECT_EQ(split("one", ',', 0), (V{"one"}));
    char* none = nullptr;
    EXPECT_EQ(zarn_strsep(&none, ',', 0), nullptr);
    EXPECT_EQ(zarn_strsep(nullptr, ',', 0), nullptr);
}

TEST(Text, Strip) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"  padded\t\n", "padded"}, {"inner space kept", "inner space kept"}, {" \t ", ""}, {"", ""}};
    for (const auto& c : cases) {
        std::string text = c.input;
        EXPECT_STREQ(zarn_strip(text.data()), c.expected);
    }
    EXPECT_EQ(zarn_strip(nullptr), nullptr);
}

int error_lines = 0;
void count_errors(int level, const char*, void*) {
    if (level == ZARN_LOG_LEVEL_ERROR) ++error_lines;
}

TEST(Descriptors, SetsAndClearsStatusFlags) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(zarn_fd_set_flags(fds[0], O_NONBLOCK), 0);
    EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(zarn_fd_clear_flags(fds[0], O_NONBLOCK), 0);
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(__zarn_fd_set_flags(fds[0], O_NONBLOCK | O_APPEND, 2, ZARN_POS), 0);
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & (O_NONBLOCK | O_APPEND), O_NONBLOCK | O_APPEND);
    close(fds[0]);
    close(fds[1]);
}

TEST(Descriptors, FailuresAreLogged) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    zarn_log_set_sink(count_errors, nullptr);
    error_lines = 0;
    EXPECT_EQ(__zarn_fd_set_flags(fds[0], O_NONBLOCK, 7, ZARN_POS), -1);  // no such operation
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(zarn_fd_set_flags(fds[0], O_NONBLOCK), -1);  // closed
    zarn_log_set_sink(nullptr, nullptr);
    EXPECT_EQ(error_lines, 2);
}

}  // namespace
