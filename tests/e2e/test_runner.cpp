// The runner end to end: plug-in loading, CLI, device lifecycle and restarts, configuration errors, pid file,
// and the watchdog against a real runner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "subprocess.hpp"

using namespace std::chrono_literals;
using zarn::test::Process;
using zarn::test::TempDir;

namespace {

class Runner : public ::testing::Test {
  protected:
    void SetUp() override {
        modules_ = tmp_ / "modules";
        std::filesystem::create_directories(modules_);
        for (const char* so : {"mod_testdev.so", "mod_norecord.so"})
            std::filesystem::copy_file(std::string(ZARN_TEST_MODULES_DIR) + "/" + so, modules_ + "/" + so);
        // A file that is not a shared object at all.
        zarn::test::write_file(modules_ + "/mod_garbage.so", "not an ELF file\n");
        env_ = {{"ALLUSERSPROFILE", tmp_ / "programdata"}};
    }

    std::string config(const std::string& devices) {
        std::string path = tmp_ / "zarn.conf";
        zarn::test::write_file(path, "[general]\nmodules_dir = " + modules_ +
                                         "\ndata_dir = " + (tmp_ / "data") + "\nrealm = test\n\n" + devices);
        return path;
    }
    std::string log_file() const { return tmp_ / "programdata/Corvane/Brill/var/log/zarn.log"; }
    std::string pid_file() const { return tmp_ / "programdata/Corvane/Brill/var/run/zarn.pid"; }
    zarn::test::RunResult zarn(std::vector<std::string> args) {
        args.insert(args.begin(), ZARN_BIN);
        return zarn::test::run(args, tmp_.path(), env_);
    }
    // Lines of the log that mention testdev, in order, without their time and place.
    std::vector<std::string> testdev_lines(const std::string& text) {
        std::vector<std::string> out;
        std::regex re(R"(: (testdev [a-z ]+[0-9a-f]*)$)");
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_search(line, m, re)) out.push_back(m[1]);
        }
        return out;
    }

    TempDir tmp_;
    std::string modules_;
    std::map<std::string, std::string> env_;
};

TEST_F(Runner, CliListsAndRunsPluginCommands) {
    std::string conf = config("");
    auto help = zarn({"cli", "-c", conf, "help"});
    EXPECT_EQ(help.code, 0) << help.err;
    EXPECT_NE(help.out.find("testdev hello"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Greet from the test plug-in"), std::string::npos);

    auto hello = zarn({"cli", "-c", conf, "testdev", "hello", "world"});
    EXPECT_EQ(hello.code, 0);
    EXPECT_EQ(hello.out, "hello world from testdev\n");

    auto usage = zarn({"cli", "-c", conf, "testdev", "hello"});
    EXPECT_EQ(usage.code, 1);
    EXPECT_EQ(usage.out, "Usage: testdev hello <name>\n");

    auto unknown = zarn({"cli", "-c", conf, "no", "such"});
    EXPECT_NE(unknown.code, 0);

    // The loader refuses what is not a plug-in, says why, and goes on with the others.
    EXPECT_NE(
        help.err.find("Refused plug-in '" + modules_ + "/mod_norecord.so': not a plug-in: no module record"),
        std::string::npos)
        << help.err;
    EXPECT_NE(help.err.find("Refused plug-in '" + modules_ + "/mod_garbage.so': not a loadable plug-in"),
              std::string::npos)
        << help.err;
    EXPECT_NE(help.err.find("Loaded module 'mod_testdev' (Test device support)"), std::string::npos);
}

TEST_F(Runner, RunsLifecycleInOrderAndStopsOnSignal) {
    std::string conf = config("[0000a1]\ntype = TESTDEV\n\n[0000a2]\ntype = TESTDEV\n");
    Process p({ZARN_BIN, "run", "-c", conf}, tmp_.path(), env_);
    ASSERT_TRUE(p.wait_for_output("testdev loop start 0000a1", 10s)) << p.err();
    ASSERT_TRUE(p.wait_for_output("testdev loop start 0000a2", 10s)) << p.err();

    // The pid file holds the runner's pid while it runs.
    EXPECT_EQ(std::stoi(zarn::test::read_file(pid_file())), p.pid());
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(20s), 0) << p.err();

    std::vector<std::string> a1;
    for (const auto& l : testdev_lines(zarn::test::read_file(log_file())))
        if (l.find("0000a1") != std::string::npos) a1.push_back(l);
    std::vector<std::string> expected{"testdev init 0000a1", "testdev loop start 0000a1",
                                      "testdev stop 0000a1", "testdev loop end 0000a1",
                                      "testdev destroy 0000a1"};
    EXPECT_EQ(a1, expected);
    EXPECT_FALSE(std::filesystem::exists(pid_file()));
}

TEST_F(Runner, RestartsWithBackoffAndKeepsOtherDevicesRunning) {
    std::string conf = config(
        "[0000b1]\ntype = TESTDEV\nLOOP_MS = 50\n\n"
        "[0000b2]\ntype = TESTDEV\nFAIL_INIT = yes\n\n"
        "[0000b3]\ntype = TESTDEV\n");
    Process p({ZARN_BIN, "run", "-c", conf}, tmp_.path(), env_);
    // 0000b1: loop ends, restart after 1 s, then 2 s.
    ASSERT_TRUE(p.wait_for_output("Device '0000b1' (TESTDEV) loop ended with -1; restarting in 2 s", 15s))
        << p.err();
    EXPECT_NE(p.err().find("Device '0000b1' (TESTDEV) loop ended with -1; restarting in 1 s"),
              std::string::npos);
    // 0000b2: init fails and is retried with the same back-off.
    ASSERT_TRUE(p.wait_for_output("Device '0000b2' (TESTDEV) could not start; next try in 2 s", 15s))
        << p.err();
    // 0000b3 keeps running all along.
    EXPECT_NE(p.err().find("testdev loop start 0000b3"), std::string::npos);
    EXPECT_EQ(p.err().find("testdev loop end 0000b3"), std::string::npos);
    p.signal(SIGINT);
    ASSERT_EQ(p.wait(20s), 0);
    std::string err = p.err();
    EXPECT_NE(err.find("testdev destroy 0000b3"), std::string::npos);
    // Every init that succeeded was matched by one destroy.
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t pos = 0; (pos = err.find(what, pos)) != std::string::npos; ++pos) ++n;
        return n;
    };
    EXPECT_EQ(count("testdev loop start 0000b1"), count("testdev destroy 0000b1"));
}

TEST_F(Runner, ConfigurationErrorsNameFileAndLine) {
    struct Case {
        std::string devices;
        std::string expected;
    } cases[] = {
        {"[0000c1]\ntype = NOSUCH\n", ":6: unknown device type 'NOSUCH' for [0000c1]"},
        {"[0000c1]\nDEVIP = 1.2.3.4\n", ":6: device [0000c1] has no type"},
        {"[0000c1]\ntype TESTDEV\n", ":7: expected 'NAME = value' or '[category]'"},
        {"[general]\nfoo = 1\n", ":6: section [general] appears twice"},
    };
    for (const auto& c : cases) {
        std::string conf = config(c.devices);
        auto r = zarn({"run", "-c", conf});
        EXPECT_EQ(r.code, 2) << c.devices;
        EXPECT_NE(r.err.find(conf + c.expected), std::string::npos) << r.err;
    }
    auto missing = zarn({"run", "-c", tmp_ / "missing.conf"});
    EXPECT_EQ(missing.code, 2);
    EXPECT_NE(missing.err.find(tmp_ / "missing.conf"), std::string::npos);
    std::string bad = tmp_ / "bad.conf";
    zarn::test::write_file(bad, "[general]\nmodule_dir = x\n");
    auto bad_setting = zarn({"cli", "-c", bad, "help"});
    EXPECT_EQ(bad_setting.code, 2);
    EXPECT_NE(bad_setting.err.find(bad + ":2: unknown setting 'module_dir' in [general]"), std::string::npos);
}

TEST_F(Runner, HelpTexts) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"run", "--help"}, {"cli", "--help"}, {"audit", "--help"}}) {
        auto r = zarn(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_NE(r.out.find("Usage: zarn"), std::string::npos) << args[0];
    }
    EXPECT_EQ(zarn({"bogus"}).code, 2);
}

TEST_F(Runner, WatchdogLeavesLiveRunnerAloneAndKillsHungOne) {
    std::string conf = config("[0000d1]\ntype = TESTDEV\n");
    Process p({ZARN_BIN, "run", "-c", conf}, tmp_.path(), env_);
    ASSERT_TRUE(p.wait_for_output("testdev loop start 0000d1", 10s)) << p.err();

    auto watchdog = [&] { return zarn::test::run({PIDWATCH_BIN}, tmp_.path(), env_); };
    EXPECT_EQ(watchdog().code, 0);
    EXPECT_TRUE(p.running());  // fresh pid file: nothing happens

    // The runner hangs (stopped) and its pid file ages past the limit.
    p.signal(SIGSTOP);
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 45;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, pid_file().c_str(), times, 0), 0);
    EXPECT_EQ(watchdog().code, 0);
    EXPECT_EQ(p.wait(10s), 128 + SIGKILL);
    EXPECT_NE(zarn::test::read_file(log_file())
                  .find("Killed by watch dog (reason: pid not updated > 15 seconds)\n"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(pid_file()));
}

}  // namespace
