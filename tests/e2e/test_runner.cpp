// The runner end to end: plug-in loading, CLI, device lifecycle and restarts, configuration errors, pid file,
// and the watchdog against a real runner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "subprocess.hpp"
#include "zarn_run.hpp"

using namespace std::chrono_literals;
using zarn::test::Process;

namespace {

class Runner : public ::testing::Test {
  protected:
    void SetUp() override {
        modules_ = run_.dir() + "/modules";
        std::filesystem::create_directories(modules_);
        for (const char* so : {"mod_testdev.so", "mod_norecord.so"})
            std::filesystem::copy_file(std::string(ZARN_TEST_MODULES_DIR) + "/" + so, modules_ + "/" + so);
        // A file that is not a shared object at all.
        zarn::test::write_file(modules_ + "/mod_garbage.so", "not an ELF file\n");
        run_.configure({}, {{"modules_dir", modules_}, {"realm", "test"}});
    }

    // A configuration of the test plug-ins' folder with these sections as they stand; its path.
    std::string config(const std::string& devices, const std::string& name = "zarn.conf") {
        return run_.write_config(name, devices);
    }
    std::string path(const std::string& name) const { return run_.dir() + "/" + name; }
    // `zarn ARGS...` in the runner's folder and environment.
    zarn::test::RunResult zarn(std::vector<std::string> args) const { return run_.command(std::move(args)); }
    // `zarn run` on the configuration written last.
    Process& start() {
        run_.start();
        return *run_.process();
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

    zarn::test::ZarnRun run_;
    std::string modules_;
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
    config("[0000a1]\ntype = TESTDEV\n\n[0000a2]\ntype = TESTDEV\n");
    Process& p = start();
    ASSERT_TRUE(p.wait_for_output("testdev loop start 0000a1", 10s)) << p.err();
    ASSERT_TRUE(p.wait_for_output("testdev loop start 0000a2", 10s)) << p.err();

    // The pid file holds the runner's pid while it runs.
    EXPECT_EQ(std::stoi(zarn::test::read_file(run_.pid_file())), p.pid());
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(20s), 0) << p.err();

    std::vector<std::string> a1;
    for (const auto& l : testdev_lines(zarn::test::read_file(run_.log_file())))
        if (l.find("0000a1") != std::string::npos) a1.push_back(l);
    std::vector<std::string> expected{"testdev init 0000a1", "testdev loop start 0000a1",
                                      "testdev stop 0000a1", "testdev loop end 0000a1",
                                      "testdev destroy 0000a1"};
    EXPECT_EQ(a1, expected);
    EXPECT_FALSE(std::filesystem::exists(run_.pid_file()));
}

TEST_F(Runner, RestartsWithBackoffAndKeepsOtherDevicesRunning) {
    run_.set_env("ZARN_TEST_BACKOFF_SECOND_MS", "100");  // the back-off's seconds last 0.1 s
    config(
        "[0000b1]\ntype = TESTDEV\nLOOP_MS = 50\n\n"
        "[0000b2]\ntype = TESTDEV\nFAIL_INIT = yes\n\n"
        "[0000b3]\ntype = TESTDEV\n");
    Process& p = start();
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
    auto missing = zarn({"run", "-c", path("missing.conf")});
    EXPECT_EQ(missing.code, 2);
    EXPECT_NE(missing.err.find(path("missing.conf")), std::string::npos);
    std::string bad = path("bad.conf");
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

TEST_F(Runner, RefusedAndMisbehavingPluginsLeaveNothingBehind) {
    for (const char* so : {"mod_badload.so", "mod_twice.so", "mod_unregister.so"})
        std::filesystem::copy_file(std::string(ZARN_TEST_MODULES_DIR) + "/" + so, modules_ + "/" + so);
    std::string conf = config("");
    auto help = zarn({"cli", "-c", conf, "help"});
    EXPECT_EQ(help.code, 0) << help.err;
    EXPECT_NE(help.err.find("Refused plug-in '" + modules_ +
                            "/mod_badload.so': load function of 'mod_badload' failed"),
              std::string::npos)
        << help.err;
    EXPECT_EQ(help.out.find("badload hello"), std::string::npos) << "a refused plug-in's command stays";
    EXPECT_NE(help.out.find("twice hello"), std::string::npos);
    EXPECT_EQ(help.out.find("twice hello"), help.out.rfind("twice hello")) << "registered once";
    // A plug-in withdrawing names it never registered takes nothing from their owner.
    auto hello = zarn({"cli", "-c", conf, "testdev", "hello", "x"});
    EXPECT_EQ(hello.out, "hello x from testdev\n") << hello.err;

    // A device of the refused plug-in's type is a configuration error, not a crash at its first init.
    auto refused = zarn({"run", "-c", config("[0000f1]\ntype = BADLOAD\n")});
    EXPECT_EQ(refused.code, 2) << refused.err;
    EXPECT_NE(refused.err.find("unknown device type 'BADLOAD' for [0000f1]"), std::string::npos)
        << refused.err;

    // The others run and unload cleanly (each unregisters twice, or what it does not hold).
    config("[0000f2]\ntype = TWICE\n\n[0000f3]\ntype = TESTDEV\n");
    Process& p = start();
    ASSERT_TRUE(p.wait_for_output("misbehave init 0000f2", 10s)) << p.err();
    ASSERT_TRUE(p.wait_for_output("testdev loop start 0000f3", 10s)) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(20s), 0) << p.err();
}

TEST_F(Runner, MissingPluginAndFolderConfigurationsAreRefusedBeforeAnythingIsCreated) {
    struct Case {
        std::string conf;
        std::string expected;
    } cases[] = {
        {config("[0000e1]\ntype = URL\n"),
         ":6: device type 'URL' for [0000e1] needs the plug-in mod_urlcam, which is not in the modules "
         "folder '" +
             modules_ + "'"},
        {config("[0000e1]\ntype = ONBOARD\n", "onboard.conf"), "needs the plug-in mod_onboardcam"},
        {run_.dir(), ": is a folder, not a configuration file"},
    };
    for (const auto& c : cases) {
        auto r = zarn({"run", "-c", c.conf});
        EXPECT_EQ(r.code, 2) << c.conf;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(path("data")))
            << "nothing is created for a refused configuration";
    }
}

TEST_F(Runner, ReadmeExampleConfigurationReads) {
    // The README's example, as a user would copy it (its trailing comments included).
    std::string readme = zarn::test::read_file(std::string(ZARN_SOURCE_DIR) + "/README.md");
    auto start = readme.find("```ini\n");
    ASSERT_NE(start, std::string::npos);
    start += 7;
    std::string example = readme.substr(start, readme.find("```", start) - start);
    const std::string conf = path("example.conf");
    zarn::test::write_file(conf, example);
    auto r = zarn({"cli", "-c", conf, "help"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("must be"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("data"))) << "the CLI creates no data folder";
}

TEST_F(Runner, OneRunnerPerDataFolderAndPidFilesStayWithTheirOwner) {
    std::string conf = config("[0000g1]\ntype = TESTDEV\n");
    Process& first = start();
    ASSERT_TRUE(first.wait_for_output("testdev loop start 0000g1", 10s)) << first.err();
    auto second = zarn({"run", "-c", conf});
    EXPECT_EQ(second.code, 2);
    EXPECT_NE(
        second.err.find("another runner (pid " + std::to_string(first.pid()) + ") is using the data folder"),
        std::string::npos)
        << second.err;
    EXPECT_EQ(std::stoi(zarn::test::read_file(run_.pid_file())), first.pid())
        << "the refused runner left it alone";

    // A runner of another data folder (same program-data base) takes the pid file over: the first one must
    // not delete it when it stops.
    std::string other = path("other.conf");
    zarn::test::write_file(other, "[general]\nmodules_dir = " + modules_ + "\ndata_dir = " + path("data2") +
                                      "\n\n[0000g2]\ntype = TESTDEV\n");
    Process third({ZARN_BIN, "run", "-c", other}, run_.dir(), run_.env());
    ASSERT_TRUE(third.wait_for_output("testdev loop start 0000g2", 10s)) << third.err();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(20s), 0) << first.err();
    ASSERT_TRUE(std::filesystem::exists(run_.pid_file()));
    EXPECT_EQ(std::stoi(zarn::test::read_file(run_.pid_file())), third.pid());
    third.signal(SIGTERM);
    ASSERT_EQ(third.wait(20s), 0) << third.err();
    EXPECT_FALSE(std::filesystem::exists(run_.pid_file()));
}

// A second runner on the same configuration is refused before it looks into the data folder: the segment the
// first one is writing keeps its name, and the first one closes it as usual.
TEST_F(Runner, RefusedSecondRunnerLeavesTheFirstOnesRecordingAlone) {
    std::filesystem::copy_file(ONBOARDCAM_MODULE, modules_ + "/mod_onboardcam.so");
    run_.configure(
        {{"cam1",
          {{"type", "ONBOARD"}, {"CAMERA", "Test pattern"}, {"IMAGESIZE", "320x240"}, {"FRAMERATE", "10"}}}},
        {{"modules_dir", modules_}, {"onboard_test_pattern", "yes"}});
    const std::string conf = run_.config_path();
    const std::filesystem::path recordings = path("data/recordings/cam1");
    auto files_ending = [&](const std::string& suffix) {
        std::vector<std::string> names;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().ends_with(suffix)) names.push_back(it->path().filename());
        return names;
    };
    Process& first = start();
    ASSERT_TRUE(zarn::test::wait_until([&] { return files_ending(".ts.part").size() == 1; }, 30s))
        << first.err();
    const auto open_segment = files_ending(".ts.part");

    auto second = zarn({"run", "-c", conf});
    EXPECT_EQ(second.code, 2);
    EXPECT_NE(second.err.find("another runner (pid " + std::to_string(first.pid()) + ")"), std::string::npos)
        << second.err;
    EXPECT_EQ(second.err.find("from an earlier run"), std::string::npos) << second.err;
    EXPECT_EQ(files_ending(".ts.part"), open_segment) << "the open segment keeps its name";
    EXPECT_TRUE(files_ending(".ts").empty());

    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(20s), 0) << first.err();
    EXPECT_EQ(first.err().find("Could not rename"), std::string::npos) << first.err();
    EXPECT_TRUE(files_ending(".ts.part").empty());
    const std::string closed = open_segment.front().substr(0, open_segment.front().size() - 5);
    EXPECT_EQ(files_ending(".ts"), std::vector<std::string>{closed});
    EXPECT_GT(std::filesystem::file_size(recordings / closed), 0u);
}

TEST_F(Runner, NoDevicesIsSaidAndTheDefaultDataFolderSharesTheProgramDataBase) {
    const std::string conf = path("empty.conf");
    zarn::test::write_file(conf, "[general]\nmodules_dir = " + modules_ + "\n");
    Process p({ZARN_BIN, "run", "-c", conf}, run_.dir(), run_.env());
    ASSERT_TRUE(p.wait_for_output("No devices configured in '" + conf + "'", 10s)) << p.err();
    EXPECT_TRUE(std::filesystem::exists(path("programdata/Corvane/Brill/var/audit.db")));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(20s), 0) << p.err();
}

TEST_F(Runner, RestartsAfterALongRunComeQuicklyAndRerunKindsKeepTheirState) {
    // Quick failures double the back-off; a run of 10 s or more is followed by a 1 s wait again. The
    // back-off's seconds last 0.1 s here, so 1.05 s is a long run: 1, 2, then 1 again after the long run, 2,
    // and after every further long run 1 again, never 4.
    run_.set_env("ZARN_TEST_BACKOFF_SECOND_MS", "100");
    config(
        "[0000h1]\ntype = TESTDEV\nLOOP_MS = 20,20,1050,20,1050\n\n"
        "[0000h2]\ntype = TESTDEV_RERUN\nLOOP_MS = 20\n");
    Process& p = start();
    ASSERT_TRUE(p.wait_for_output("Device '0000h1' (TESTDEV) loop ended with -1; restarting in 2 s", 30s))
        << p.err();
    std::string after_long = "Device '0000h1' (TESTDEV) loop ended with -1; restarting in 1 s";
    auto count = [&](const std::string& what) {
        std::string err = p.err();
        size_t n = 0;
        for (size_t pos = 0; (pos = err.find(what, pos)) != std::string::npos; ++pos) ++n;
        return n;
    };
    ASSERT_TRUE(zarn::test::wait_until([&] { return count(after_long) >= 3; }, 30s)) << p.err();
    EXPECT_EQ(count("Device '0000h1' (TESTDEV) loop ended with -1; restarting in 4 s"), 0u);
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(20s), 0) << p.err();
    // The re-run kind: one init and one destroy around many loop runs.
    EXPECT_EQ(count("testdev init 0000h2"), 1u);
    EXPECT_GE(count("testdev loop start 0000h2"), 3u);
    EXPECT_EQ(count("testdev destroy 0000h2"), 1u);
    // The other kind: a new state for every run.
    EXPECT_EQ(count("testdev init 0000h1"), count("testdev destroy 0000h1"));
    EXPECT_GE(count("testdev init 0000h1"), 3u);
}

TEST_F(Runner, ProbeCommandBuildsArgumentsAndPrintsItems) {
    std::string conf =
        config("[0000p1]\ntype = TESTDEV\nDEVIP = 192.0.2.7\nHTTP_PORT = 8080\nPASSWD = s;ecret\n");
    auto attrs_of = [](const std::string& line) {
        std::smatch m;
        std::regex re(R"("attributes":\{([^}]*)\})");
        return std::regex_search(line, m, re) ? m[1].str() : std::string("(none) ") + line;
    };
    struct Case {
        std::vector<std::string> args;
        std::string attributes;
    } cases[] = {
        {{"probe", "-c", conf, "TESTDEV", "rtsp://us%40r:p%3Aw@cam.local:554/live?x=1", "EXTRA=1"},
         R"("scheme":"rtsp","host":"cam.local","port":"554","user":"us@r","password":"p:w",)"
         R"("PROBEURL":"rtsp://us%40r:p%3Aw@cam.local:554/live?x=1","EXTRA":"1")"},
        {{"probe", "-c", conf, "TESTDEV", "http://10.0.0.1"},
         R"("scheme":"http","host":"10.0.0.1","PROBEURL":"http://10.0.0.1")"},
        {{"probe", "-c", conf, "0000p1"},
         R"("OBJID":"0000p1","DEVIP":"192.0.2.7","HTTP_PORT":"8080","PASSWD":"s;ecret","host":"192.0.2.7",)"
         R"("port":"8080","password":"s;ecret")"},
    };
    for (const auto& c : cases) {
        auto r = zarn(c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(attrs_of(r.out), c.attributes) << r.out;
        EXPECT_NE(r.out.find(R"({"type":"TESTDEV","name":"Test device",)"), std::string::npos) << r.out;
    }

    std::string snapshot = path("snap.jpg");
    auto with_snapshot =
        zarn({"probe", "-c", conf, "TESTDEV", "http://h", "SNAPSHOT=JPEG", "--snapshot", snapshot});
    EXPECT_EQ(with_snapshot.code, 0) << with_snapshot.err;
    EXPECT_EQ(zarn::test::read_file(snapshot), "JPEG");
    EXPECT_NE(with_snapshot.out.find(R"("snapshot_bytes":4)"), std::string::npos);

    struct Failure {
        std::vector<std::string> args;
        int code;
        std::string err;
    } failures[] = {
        {{"probe", "-c", conf, "TESTDEV", "http://h", "FAIL=yes"}, 1, "zarn probe: testdev probe refused"},
        {{"probe", "-c", conf, "TESTDEV", "http://h", "--snapshot", snapshot}, 1, "no snapshot was returned"},
        {{"probe", "-c", conf, "NOSUCH", "http://h"}, 2, "no device type or configured device 'NOSUCH'"},
        {{"probe", "-c", conf, "TESTDEV", "http://h", "junk"}, 2, "expected NAME=VALUE, got 'junk'"},
        {{"probe"}, 2, "Usage: zarn probe"},
    };
    for (const auto& f : failures) {
        auto r = zarn(f.args);
        EXPECT_EQ(r.code, f.code) << r.err;
        EXPECT_NE(r.err.find(f.err), std::string::npos) << r.err;
    }
}

// The watchdog kills every host process of the machine it sees: the test runs it, and the runner it watches,
// in a PID namespace of their own, so that no other runner on the machine is touched.
TEST_F(Runner, WatchdogLeavesLiveRunnerAloneAndKillsHungOne) {
    if (!std::getenv("ZARN_TEST_IN_PID_NAMESPACE")) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe");
        auto probe =
            zarn::test::run({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "true"}, run_.dir(), {});
        if (probe.code != 0) GTEST_SKIP() << "no private PID namespace here: " << probe.err;
        auto inside = zarn::test::run({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", self,
                                       "--gtest_filter=Runner.WatchdogLeavesLiveRunnerAloneAndKillsHungOne"},
                                      run_.dir(), {{"ZARN_TEST_IN_PID_NAMESPACE", "1"}});
        EXPECT_EQ(inside.code, 0) << inside.out << inside.err;
        EXPECT_NE(inside.out.find("[  PASSED  ] 1 test"), std::string::npos) << inside.out;
        return;
    }
    config("[0000d1]\ntype = TESTDEV\n");
    Process& p = start();
    ASSERT_TRUE(p.wait_for_output("testdev loop start 0000d1", 10s)) << p.err();

    auto watchdog = [&] { return zarn::test::run({PIDWATCH_BIN}, run_.dir(), run_.env()); };
    EXPECT_EQ(watchdog().code, 0);
    EXPECT_TRUE(p.running());  // fresh pid file: nothing happens

    // The runner hangs (stopped) and its pid file ages past the limit.
    p.signal(SIGSTOP);
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 45;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, run_.pid_file().c_str(), times, 0), 0);
    EXPECT_EQ(watchdog().code, 0);
    EXPECT_EQ(p.wait(10s), 128 + SIGKILL);
    EXPECT_NE(zarn::test::read_file(run_.log_file())
                  .find("Killed by watch dog (reason: pid not updated > 15 seconds)\n"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(run_.pid_file()));
}

}  // namespace
