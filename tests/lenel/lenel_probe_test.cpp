// The probe command's words, the probe's request and the printed result.
#include <gtest/gtest.h>

#include "lenel_probe.hpp"
#include "lenel_test_support.hpp"

using namespace lenel;
using lenel_test::Attrs;

namespace {

TEST(LenelProbe, WordsToArguments) {
    const char* words[] = {"gateway", "probe", "lenel", "http://192.0.2.10:8080",    "1.0",
                           "opuser",  "pw",    "id-1",  "2023-05-04T09:00:00-04:00", "extra"};
    EXPECT_EQ(probe_word_arguments(4, words), (ProbeArguments{{"cmd", "get_directories"}}));
    EXPECT_EQ(probe_word_arguments(7, words), (ProbeArguments{{"version", "1.0"},
                                                              {"cmd", "get_devices_and_events"},
                                                              {"oidc_token", "opuser"},
                                                              {"directory_id", "pw"}}));
    const ProbeArguments login{{"version", "1.0"},
                               {"cmd", "get_devices_and_events"},
                               {"user", "opuser"},
                               {"password", "pw"},
                               {"directory_id", "id-1"}};
    EXPECT_EQ(probe_word_arguments(8, words), login);
    ProbeArguments with_history = login;
    with_history.emplace_back("timestamp", "2023-05-04T09:00:00-04:00");
    EXPECT_EQ(probe_word_arguments(9, words), with_history);
    for (int argc : {5, 6, 10}) EXPECT_TRUE(probe_word_arguments(argc, words).empty()) << argc;
}

TEST(LenelProbe, Schemes) {
    EXPECT_TRUE(probe_scheme_ok("http"));
    EXPECT_TRUE(probe_scheme_ok("https"));
    for (const char* scheme : std::initializer_list<const char*>{"ftp", "HTTP", "ws", "", nullptr})
        EXPECT_FALSE(probe_scheme_ok(scheme));
}

TEST(LenelProbe, Request) {
    Attrs args{{"scheme", "https"},
               {"host", "onguard"},
               {"port", "8443"},
               {"version", "2.0"},
               {"cmd", "get_devices_and_events"},
               {"oidc_token", "tok"},
               {"directory_id", "id-1"}};
    std::string error;
    auto request = probe_request(args.get(), error);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->cmd, "get_devices_and_events");
    EXPECT_EQ(request->settings.oidc_token.value_or(""), "tok");
    EXPECT_EQ(request->settings.directory, "id-1");
    EXPECT_FALSE(request->password);
    EXPECT_FALSE(request->settings.probe_timestamp);
    Attrs no_cmd{{"scheme", "http"}, {"host", "h"}, {"port", "1"}};
    EXPECT_FALSE(probe_request(no_cmd.get(), error));
    EXPECT_EQ(error, "Failed in connection. Hostname, port number, scheme or command are empty.");
}

TEST(LenelProbe, OutputAndUsage) {
    Attrs attrs{{"VERSION", "8.3"}, {"DIRECTORIES", R"([{"id":"id-1","name":"Lenel"}])"}};
    EXPECT_EQ(attrs_output(attrs.get()),
              "Attrs:\n   VERSION: '8.3'\n   DIRECTORIES: '[{\"id\":\"id-1\",\"name\":\"Lenel\"}]'\n");
    EXPECT_EQ(attrs_output(nullptr), "Attrs:\n");
    const std::string usage = kProbeUsage;
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 6);
    EXPECT_EQ(usage.substr(0, usage.find('\n') + 1),
              "Usage: gateway probe lenel <url> <version> (<user> <pass> / <oidc_token>) <dir_id> \n");
    EXPECT_NE(usage.find("       Probe Lenel gateway\n"), std::string::npos);
}

}  // namespace
