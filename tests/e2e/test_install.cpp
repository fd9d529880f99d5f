// An installed tree: `cmake --install` into a private prefix gives a runner that finds the installed plug-ins
// and libzarn by itself, and service units that systemd accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace zarn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Installed : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        prefix_ = new TempDir();
        Process install({CMAKE_BIN, "--install", ZARN_BUILD_DIR, "--prefix", prefix_->path()},
                        prefix_->path());
        install_rc_ = install.wait(120s);
        install_output_ = install.out() + install.err();
    }
    static void TearDownTestSuite() {
        delete prefix_;
        prefix_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(install_rc_, 0) << install_output_; }

    static std::string prefix() { return prefix_->path(); }
    static std::string unit_dir() { return prefix() + "/lib/systemd/system"; }

    static TempDir* prefix_;
    static int install_rc_;
    static std::string install_output_;
};
TempDir* Installed::prefix_ = nullptr;
int Installed::install_rc_ = -1;
std::string Installed::install_output_;

TEST_F(Installed, HoldsProgramsPluginsUnitsAndAnExampleConfiguration) {
    for (const char* file :
         {"bin/zarn", "bin/pidwatch", "lib/zarn/modules/mod_hiksensor.so", "lib/zarn/modules/mod_urlcam.so",
          "lib/zarn/modules/mod_onboardcam.so", "lib/zarn/modules/mod_lenelgw.so",
          "lib/systemd/system/zarn.service", "lib/systemd/system/pidwatch.service",
          "lib/systemd/system/pidwatch.timer", "etc/zarn/zarn.conf.example"})
        EXPECT_TRUE(fs::exists(prefix() + "/" + file)) << file;
    // The units name the installed programs.
    EXPECT_NE(read_file(unit_dir() + "/zarn.service")
                  .find("ExecStart=" + prefix() + "/bin/zarn run -c " + prefix() + "/etc/zarn/zarn.conf"),
              std::string::npos);
    EXPECT_NE(read_file(unit_dir() + "/pidwatch.service").find("ExecStart=" + prefix() + "/bin/pidwatch"),
              std::string::npos);
}

// The installed runner, on a configuration without modules_dir, loads the installed plug-ins and libzarn (not
// the build tree's) and runs a device of an installed plug-in's type.
TEST_F(Installed, RunnerStartsAndLoadsTheInstalledPlugins) {
    TempDir dir;
    const std::string config = dir.write("zarn.conf",
                                         "[general]\n"
                                         "data_dir = data\n"
                                         "[00000a01]\n"
                                         "type = Hikvision\n"
                                         "DEVIP = 127.0.0.1\n"
                                         "HTTP_PORT = 9\n"
                                         "USRNAME = admin\n"
                                         "PASSWD = secret\n"
                                         "USEREVENTS = [\"VMD\"]\n");
    Process run({prefix() + "/bin/zarn", "run", "-c", config}, dir.path(),
                {{"ALLUSERSPROFILE", dir / "programdata"}, {"LD_LIBRARY_PATH", ""}});
    ASSERT_TRUE(
        wait_until([&] { return run.err().find("running with 1 device(s)") != std::string::npos; }, 20s))
        << run.err();
    const std::string maps = read_file("/proc/" + std::to_string(run.pid()) + "/maps");
    const std::string real_prefix = fs::canonical(prefix()).string();
    EXPECT_NE(maps.find(real_prefix + "/lib/zarn/modules/mod_hiksensor.so"), std::string::npos) << maps;
    EXPECT_NE(maps.find(real_prefix + "/lib/libzarn.so"), std::string::npos) << maps;
    EXPECT_EQ(maps.find(std::string(ZARN_BUILD_DIR) + "/"), std::string::npos) << "nothing of the build tree";
    EXPECT_EQ(run.stop(), 0) << run.err();
}

TEST_F(Installed, UnitFilesPassSystemdAnalyzeVerify) {
    TempDir scratch;
    // Whether systemd-analyze can verify anything here at all (it may be missing, or refuse in a container).
    const std::string probe =
        scratch.write("probe.service", "[Service]\nType=oneshot\nExecStart=/bin/true\n");
    Process check({"systemd-analyze", "verify", probe}, scratch.path());
    if (check.wait(60s) != 0)
        GTEST_SKIP() << "systemd-analyze cannot verify units on this machine: " << check.out() << check.err();
    // Dependencies between the units (pidwatch.timer beside zarn.service) resolve in the installed folder
    // first, then in the system's.
    const std::map<std::string, std::string> env{{"SYSTEMD_UNIT_PATH", unit_dir() + ":"}};
    for (const char* unit : {"zarn.service", "pidwatch.service", "pidwatch.timer"}) {
        Process verify({"systemd-analyze", "verify", unit_dir() + "/" + unit}, scratch.path(), env);
        EXPECT_EQ(verify.wait(60s), 0) << unit << ": " << verify.out() << verify.err();
        EXPECT_EQ(verify.err(), "") << unit;
    }
}

}  // namespace
}  // namespace zarn::test
