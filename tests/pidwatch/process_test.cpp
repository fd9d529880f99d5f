// The watchdog's process layer and KillProcessByName, against stand-in programs whose names no other program
// on the machine can have, and the shared path helper.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "pidwatch.hpp"
#include "process_helpers.hpp"
#include "process_table.hpp"
#include "zarn/cxx/paths.hpp"

namespace {

using namespace pidwatch_test;
using zarn::pidwatch::KillProcessByName;
using zarn::pidwatch::process_matches;
using zarn::pidwatch::ProcessInfo;

// Sets or removes an environment variable for one test and puts the old value back afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Paths, FollowAllUsersProfile) {
    struct Case {
        const char* env;  // nullptr: unset
        const char* program_data;
        const char* pid_file;
        const char* log_file;
    };
    const Case cases[] = {
        {"/srv/data", "/srv/data", "/srv/data/Corvane/Brill/var/run/zarn.pid",
         "/srv/data/Corvane/Brill/var/log/zarn.log"},
        {"/srv/data/", "/srv/data/", "/srv/data/Corvane/Brill/var/run/zarn.pid",
         "/srv/data/Corvane/Brill/var/log/zarn.log"},
        {nullptr, "/ProgramData", "/ProgramData/Corvane/Brill/var/run/zarn.pid",
         "/ProgramData/Corvane/Brill/var/log/zarn.log"},
        {"", "/ProgramData", "/ProgramData/Corvane/Brill/var/run/zarn.pid",
         "/ProgramData/Corvane/Brill/var/log/zarn.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        ScopedEnv env("ALLUSERSPROFILE", c.env);
        EXPECT_EQ(zarn::paths::program_data_dir(), c.program_data);
        EXPECT_EQ(zarn::paths::pid_file_path(), c.pid_file);
        EXPECT_EQ(zarn::paths::log_file_path(), c.log_file);
    }
}

TEST(Paths, LongBaseIsKeptWhole) {
    const std::string base = "/" + std::string(3000, 'b');
    EXPECT_EQ(zarn::paths::pid_file_path(base), base + "/Corvane/Brill/var/run/zarn.pid");
}

TEST(ProcessMatches, ComparesNamesIgnoringCaseAndExeSuffix) {
    struct Case {
        const char* exe_name;
        bool truncated;
        const char* query;
        bool matches;
    };
    const Case cases[] = {
        {"zarn", false, "zarn.exe", true},
        {"zarn.exe", false, "zarn.exe", true},
        {"ZARN.EXE", false, "zarn.exe", true},
        {"Zarn", false, "ZARN.EXE", true},
        {"zarn", false, "zarn", true},
        {"zarn.exe", false, "zarn", false},
        {"zarnd", false, "zarn.exe", false},
        {"zar", false, "zarn.exe", false},
        {"zarn.exe.old", false, "zarn.exe", false},
        {"zarn", false, "", false},
        {"", false, ".exe", false},
        {"", false, "", false},
        // comm keeps 15 characters of longer names: a prefix match is all that can be told.
        {"very-long-servi", true, "very-long-service.exe", true},
        {"very-long-servi", true, "Very-Long-Service", true},
        {"very-long-servi", true, "very-long-servi", true},
        {"very-long-servi", true, "very-long-serv", false},
        {"very-long-servi", false, "very-long-service", false},
        {"zarn-helper-pro", true, "zarn.exe", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.exe_name) + (c.truncated ? " (truncated)" : "") + " vs " + c.query);
        EXPECT_EQ(process_matches(ProcessInfo{1, c.exe_name, c.truncated}, c.query), c.matches);
    }
}

TEST(ListProcesses, IncludesTheCallerUnderItsExecutableName) {
    const auto processes = zarn::pidwatch::list_processes();
    const auto self = std::find_if(processes.begin(), processes.end(), [](const ProcessInfo& p) {
        return p.pid == zarn::pidwatch::current_process_id();
    });
    ASSERT_NE(self, processes.end());
    EXPECT_EQ(self->exe_name, exe_name_of(::getpid()));
}

// "@" stands for the run's random token, "^" for the same token in upper case.
std::string expand(std::string_view pattern, const std::string& token) {
    std::string upper = token;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char ch) { return std::toupper(ch); });
    std::string text;
    for (char ch : pattern) {
        if (ch == '@')
            text += token;
        else if (ch == '^')
            text += upper;
        else
            text += ch;
    }
    return text;
}

TEST(KillProcessByName, KillsEveryMatchingProcessAndNoOther) {
    struct Program {
        const char* name;
        bool killed;
    };
    struct Case {
        const char* query;
        std::vector<Program> programs;
    };
    const Case cases[] = {
        {"zw-@.exe",
         {{"zw-@", true},
          {"zw-@", true},
          {"zw-@.exe", true},
          {"ZW-^.EXE", true},
          {"Zw-@", true},
          {"zw-@x", false},
          {"zw-@.exe.old", false},
          {"zw-@.com", false}}},
        {"ZW-^", {{"zw-@", true}, {"zw-@.exe", false}, {"zw-@x", false}}},
        {"Zw-@.ExE", {{"zw-@.exe", true}, {"zw-@", true}}},
        {"zw-@-other.exe", {{"zw-@", false}, {"zw-@.exe", false}}},
    };
    for (const Case& c : cases) {
        const std::string token = random_token();
        const std::string query = expand(c.query, token);
        SCOPED_TRACE("query " + query);
        TempDir dir;
        std::vector<Process> children;
        for (const Program& program : c.programs) {
            children.push_back(start_stand_in(dir.path(), expand(program.name, token)));
            ASSERT_EQ(exe_name_of(children.back().pid()), expand(program.name, token));
        }

        KillProcessByName(query);

        for (std::size_t i = 0; i < children.size(); ++i) {
            EXPECT_EQ(fate(children[i]), c.programs[i].killed ? "killed" : "alive")
                << expand(c.programs[i].name, token);
        }
    }
}

TEST(KillProcessByName, KillsAProcessWhoseProgramFileWasRemoved) {
    const std::string name = "zw-" + random_token();
    TempDir dir;
    Process child = start_stand_in(dir.path(), name);
    fs::remove(dir / name);  // as when an upgrade replaces the binary under a running process

    KillProcessByName(name + ".exe");

    EXPECT_EQ(fate(child), "killed");
}

constexpr const char* own_name_variable = "ZW_KILL_OWN_NAME";

TEST(KillProcessByName, SparesTheCallingProcess) {
    if (const char* own_name = std::getenv(own_name_variable)) {
        // This is the renamed copy started below: a kill by its own name must return to it.
        KillProcessByName(own_name);
        return;
    }
    const std::string name = "zw-" + random_token() + ".exe";
    TempDir dir;
    fs::copy_file("/proc/self/exe", dir / name);
    Process copy({dir / name, "--gtest_filter=KillProcessByName.SparesTheCallingProcess"}, dir.path(),
                 {{own_name_variable, name}});
    const int code = copy.wait();

    EXPECT_EQ(code, 0) << copy.out() << copy.err();
}

}  // namespace
