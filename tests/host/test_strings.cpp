// Dynamic strings and the CLI registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "zarn/logger.h"
#include "zarn/strings.h"
#include "zarn/zarn.h"

namespace {

TEST(DynamicString, AppendGrowsWithoutLimit) {
    zarn_str* s = zarn_str_create(4);
    for (int i = 0; i < 1000; ++i) zarn_str_append(&s, 0, "%d,", i % 10);
    EXPECT_EQ(zarn_str_strlen(s), 2000u);
    EXPECT_EQ(std::string(zarn_str_buffer(s)).substr(0, 6), "0,1,2,");
    EXPECT_GE(zarn_str_size(s), 2001u);
    zarn_str_set(&s, 0, "%s", "reset");
    EXPECT_STREQ(zarn_str_buffer(s), "reset");
    zarn_free(s);
}

TEST(DynamicString, LimitsTruncate) {
    struct Case {
        ssize_t max_len;
        const char* expected;
    } cases[] = {{-1, "abcdefg"}, {12, "abcdefghijk"}, {0, "abcdefghijklmnop"}};
    for (const auto& c : cases) {
        zarn_str* s = zarn_str_create(8);
        zarn_str_append(&s, c.max_len, "%s", "abcdefghijklmnop");
        EXPECT_STREQ(zarn_str_buffer(s), c.expected) << c.max_len;
        zarn_free(s);
    }
}

TEST(DynamicString, RawBytesKeepZerosAndConsumeMovesTheRest) {
    zarn_str* s = zarn_str_create(2);
    const char bytes[] = {'a', '\0', 'b', '\xff', 'c'};
    zarn_str_append_bytes(&s, 0, bytes, sizeof bytes);
    zarn_str_append_bytes(&s, 0, "<doc/>", 6);
    ASSERT_EQ(zarn_str_strlen(s), 11u);
    EXPECT_EQ(std::string(zarn_str_buffer(s), 11), std::string(bytes, 5) + "<doc/>");
    zarn_str_consume(s, 5);
    EXPECT_STREQ(zarn_str_buffer(s), "<doc/>");
    zarn_str_consume(s, 100);
    EXPECT_EQ(zarn_str_strlen(s), 0u);
    zarn_free(s);
}

char* echo_handler(zarn_cli_entry* e, int cmd, zarn_cli_args* a) {
    if (cmd == CLI_INIT) {
        e->command = "test echo";
        e->usage = "Usage: test echo <word>\n";
        return CLI_SUCCESS;
    }
    if (cmd == CLI_GENERATE) return CLI_SUCCESS;
    if (a->argc < 3) return CLI_SHOWUSAGE;
    zarn_cli(a->fd, "echo:%s\n", a->argv[2]);
    return CLI_SUCCESS;
}

std::string run_cli(std::initializer_list<const char*> words, int& rc) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::vector<const char*> argv(words);
    rc = zarn_cli_command_words(fds[1], static_cast<int>(argv.size()), argv.data());
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    close(fds[0]);
    return out;
}

TEST(Cli, RegisterDispatchUsageAndUnregister) {
    static zarn_cli_entry entries[1] = {};
    entries[0].summary = "Echo a word";
    entries[0].handler = echo_handler;
    ASSERT_EQ(__zarn_cli_register_multiple(entries, 1, nullptr), 0);
    EXPECT_STREQ(entries[0].cmda[0], "test");
    EXPECT_STREQ(entries[0].cmda[1], "echo");
    EXPECT_EQ(__zarn_cli_register_multiple(entries, 1, nullptr), -1);  // same command twice

    int rc = -9;
    EXPECT_EQ(run_cli({"test", "echo", "hi"}, rc), "echo:hi\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(run_cli({"test", "echo"}, rc), "Usage: test echo <word>\n");
    EXPECT_EQ(rc, 1);
    EXPECT_NE(run_cli({"help"}, rc).find("test echo"), std::string::npos);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(run_cli({"nosuch"}, rc).find("No such command"), std::string::npos);
    EXPECT_EQ(rc, -1);

    zarn_cli_unregister_multiple(entries, 1);
    run_cli({"test", "echo", "hi"}, rc);
    EXPECT_EQ(rc, -1);
}

}  // namespace
