// The pidwatch program as its scheduler runs it: a private ALLUSERSPROFILE with a pid file of a chosen age,
// stand-in host processes (copies of sleep named like the host) and a look at what is left afterwards.
// The program kills every host process it can see: each test runs again inside a private PID namespace,
// where the only processes are the test's own, and is skipped where the machine allows none.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process_helpers.hpp"

namespace {

using namespace pidwatch_test;

constexpr const char* stale_line = "Killed by watch dog (reason: pid not updated > 15 seconds)\n";
constexpr const char* missing_line = "Killed by watch dog (reason: pid file not found)\n";
constexpr const char* earlier_lines = "[2024-05-06 07:08:09.010] NOTICE[42] main.c:1 main: host started\n";

// Stand-ins for the host under several spellings, and one program the watchdog must leave alone.
struct StandIn {
    const char* name;
    bool is_host;
};
const StandIn stand_ins[] = {{"zarn", true}, {"zarn", true}, {"ZARN.EXE", true}, {"zarnd", false}};

enum class PidFile { absent, file, undeletable };
enum class Log { no_directory, no_file, has_lines, is_directory };

struct ProgramCase {
    const char* label;
    PidFile pid_file;
    std::time_t age;  // now − modification time of the pid file; negative: in the future
    Log log;
    bool long_base;        // a base directory longer than any fixed path buffer
    const char* appended;  // what the run adds to the log; nullptr: nothing
    bool pid_file_left;
    bool kills;
};

const ProgramCase program_cases[] = {
    {"stale", PidFile::file, 31, Log::has_lines, false, stale_line, false, true},
    {"stale, no log yet", PidFile::file, 31, Log::no_file, false, stale_line, false, true},
    {"fresh at the limit", PidFile::file, 30, Log::has_lines, false, nullptr, true, false},
    {"just touched", PidFile::file, 0, Log::no_file, false, nullptr, true, false},
    {"in the future", PidFile::file, -3600, Log::has_lines, false, nullptr, true, false},
    {"missing", PidFile::absent, 0, Log::has_lines, false, missing_line, false, true},
    {"missing, no log yet", PidFile::absent, 0, Log::no_file, false, missing_line, false, true},
    {"missing, no log directory", PidFile::absent, 0, Log::no_directory, false, nullptr, false, true},
    {"stale, log is a directory", PidFile::file, 31, Log::is_directory, false, nullptr, false, true},
    {"stale, pid file cannot be removed", PidFile::undeletable, 31, Log::has_lines, false, stale_line, true,
     true},
    {"stale, long base directory", PidFile::file, 31, Log::has_lines, true, stale_line, false, true},
    {"fresh, long base directory", PidFile::file, 5, Log::has_lines, true, nullptr, true, false},
};

constexpr const char* directory_marker = "<directory>";

fs::path pid_file_in(const fs::path& base) {
    return base / "Corvane/Brill/var/run/zarn.pid";
}
fs::path log_file_in(const fs::path& base) {
    return base / "Corvane/Brill/var/log/zarn.log";
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Log content; nullopt when there is no log, directory_marker when the log path is a directory.
std::optional<std::string> read_log(const fs::path& path) {
    if (fs::is_directory(path)) return directory_marker;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void set_mtime(const fs::path& path, std::time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

struct ProgramRun {
    int code = -1;       // exit code, 128 + signal when killed
    std::string output;  // everything the program wrote to stdout, then to stderr
};

// Runs a program to its end with stdout and stderr collected; `env` is added to the test's own environment.
ProgramRun run_program(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    const TempDir out;
    const zarn::test::RunResult run = zarn::test::run(std::move(argv), out.path(), env);
    return {run.code, run.out + run.err};
}

ProgramRun run_pidwatch(const fs::path& program_data, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{PIDWATCH_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(std::move(argv), {{"ALLUSERSPROFILE", program_data.string()}});
}

constexpr const char* inside_variable = "ZW_IN_PRIVATE_PID_NAMESPACE";

bool inside_private_pid_namespace() {
    return std::getenv(inside_variable) != nullptr;
}

// Runs the current test again inside a private PID namespace and takes its result; skips the test where
// the machine allows no such namespace.
void rerun_in_private_pid_namespace() {
    std::vector<std::string> words = private_pid_namespace_prefix();
    if (words.empty()) GTEST_SKIP() << "needs a private PID namespace (unshare --pid --fork --mount-proc)";
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path program = fs::read_symlink("/proc/self/exe");
    words.push_back(program.string());
    words.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
    const ProgramRun run = run_program(std::move(words), {{inside_variable, "1"}});
    EXPECT_EQ(run.code, 0) << "exit code " << run.code << " inside the namespace:\n" << run.output;
    // A filter that matched nothing would pass silently.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

fs::path make_base(const fs::path& root, bool long_base) {
    fs::path base = root / "programdata";
    if (long_base) {
        for (char letter : std::string("abcdef")) base /= std::string(200, letter);
    }
    fs::create_directories(base);
    return base;
}

void prepare_log(const fs::path& base, Log log) {
    const fs::path path = log_file_in(base);
    if (log == Log::no_directory) return;
    fs::create_directories(path.parent_path());
    if (log == Log::has_lines) write_file(path, earlier_lines);
    if (log == Log::is_directory) fs::create_directories(path);
}

std::optional<std::string> expected_log(const ProgramCase& c) {
    if (c.log == Log::is_directory) return directory_marker;
    const std::string before = c.log == Log::has_lines ? earlier_lines : "";
    const std::string after = before + (c.appended ? c.appended : "");
    if (after.empty()) return std::nullopt;
    return after;
}

struct Outcome {
    ProgramRun run;
    bool pid_file_left = false;
    std::optional<std::string> log;
    std::vector<std::string> fates;
};

// One run of the program. The watchdog reads the clock itself, so the pid file's age is only known exactly
// when the run started and ended within the second the file was dated in; otherwise nullopt (try again).
std::optional<Outcome> run_case(const ProgramCase& c) {
    TempDir root;
    const fs::path base = make_base(root.path(), c.long_base);
    prepare_log(base, c.log);
    const fs::path pid_file = pid_file_in(base);
    fs::create_directories(pid_file.parent_path());

    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    std::vector<Process> children;
    for (const StandIn& stand_in : stand_ins) {
        children.push_back(start_stand_in(bin, stand_in.name));
        if (exe_name_of(children.back().pid()) != stand_in.name)
            throw std::runtime_error("stand-in misnamed");
    }

    const std::time_t start = std::time(nullptr);
    if (c.pid_file == PidFile::file) write_file(pid_file, "12345\n");
    if (c.pid_file == PidFile::undeletable) {
        fs::create_directories(pid_file);
        write_file(pid_file / "keep", "");
    }
    if (c.pid_file != PidFile::absent) set_mtime(pid_file, start - c.age);

    Outcome outcome;
    outcome.run = run_pidwatch(base);
    if (std::time(nullptr) != start) return std::nullopt;

    outcome.pid_file_left = fs::exists(pid_file);
    outcome.log = read_log(log_file_in(base));
    for (Process& child : children) outcome.fates.push_back(fate(child));
    return outcome;
}

TEST(Pidwatch, ChecksThePidFileAndKillsTheHost) {
    if (!inside_private_pid_namespace()) return rerun_in_private_pid_namespace();
    for (const ProgramCase& c : program_cases) {
        SCOPED_TRACE(c.label);
        std::optional<Outcome> outcome;
        for (int attempt = 0; attempt < 10 && !outcome; ++attempt) outcome = run_case(c);
        ASSERT_TRUE(outcome) << "no run fitted within one second";

        EXPECT_EQ(outcome->run.code, 0) << outcome->run.output;
        EXPECT_EQ(outcome->run.output, "");
        EXPECT_EQ(outcome->pid_file_left, c.pid_file_left);
        EXPECT_EQ(outcome->log, expected_log(c));
        for (std::size_t i = 0; i < outcome->fates.size(); ++i) {
            EXPECT_EQ(outcome->fates[i], c.kills && stand_ins[i].is_host ? "killed" : "alive")
                << stand_ins[i].name;
        }
    }
}

TEST(Pidwatch, EveryRunWithoutPidFileAddsALine) {
    if (!inside_private_pid_namespace()) return rerun_in_private_pid_namespace();
    TempDir root;
    const fs::path base = make_base(root.path(), false);
    prepare_log(base, Log::no_file);

    for (int run = 0; run < 3; ++run) {
        const ProgramRun result = run_pidwatch(base);
        EXPECT_EQ(result.code, 0) << result.output;
    }

    EXPECT_EQ(read_log(log_file_in(base)), std::string(missing_line) + missing_line + missing_line);
}

TEST(Pidwatch, AnyArgumentGetsTheUsageAndKillsNothing) {
    if (!inside_private_pid_namespace()) return rerun_in_private_pid_namespace();
    const std::vector<std::vector<std::string>> argument_lists = {{"--help"}, {"-h"}, {"/?"},
                                                                  {"now"},    {""},   {"--help", "--force"}};
    for (const auto& args : argument_lists) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " ..." : ""));
        // No pid file: a run that checked anything would write a line and kill.
        TempDir root;
        const fs::path base = make_base(root.path(), false);
        prepare_log(base, Log::has_lines);
        const fs::path bin = root / "bin";
        fs::create_directories(bin);
        std::vector<Process> children;
        for (const StandIn& stand_in : stand_ins) children.push_back(start_stand_in(bin, stand_in.name));

        const ProgramRun run = run_pidwatch(base, args);

        EXPECT_EQ(run.code, 2) << run.output;
        EXPECT_TRUE(run.output.starts_with("Usage: pidwatch\n")) << run.output;
        EXPECT_EQ(read_log(log_file_in(base)), earlier_lines);
        for (std::size_t i = 0; i < children.size(); ++i)
            EXPECT_EQ(fate(children[i]), "alive") << stand_ins[i].name;
    }
}

}  // namespace
