// What both simulators share, seen from outside: the port line, the log line, the command-line
// refusals and GET /sim/wait. Every case runs against each simulator.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sim_harness.hpp"

using namespace sim_test;

namespace {

struct Simulated {
    const char* program;
    std::vector<std::string> counts;  // what /sim/wait waits for
    std::string equal_count;          // the one that must equal (open connections), the others reach
};

void PrintTo(const Simulated& s, std::ostream* out) {
    *out << s.program;
}

class SharedBehaviour : public ::testing::TestWithParam<Simulated> {
  protected:
    SimProcess start(std::vector<std::string> args = {}) const {
        return SimProcess(GetParam().program, std::move(args));
    }
    std::string prefix() const { return std::string(GetParam().program) + ": "; }
};

TEST_P(SharedBehaviour, AnExplicitPortZeroIsAFreePortReportedAndServed) {
    SimProcess first = start({"--port", "0"});
    SimProcess second = start({"--port=0"});
    EXPECT_NE(first.port(), second.port());
    for (const SimProcess* sim : {&first, &second}) {
        EXPECT_EQ(http_get(sim->url("/sim/status")).status, 200) << sim->port();
    }
}

TEST_P(SharedBehaviour, LogLinesNameTheProgramAndASignalEndsItWithZero) {
    SimProcess sim = start();
    EXPECT_EQ(sim.stop(), 0);
    const std::string log = sim.log();
    const std::string stamp = R"(\[\d\d:\d\d:\d\d\.\d{3}\] )";
    EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + stamp + GetParam().program + ": serving ")))
        << log;
    EXPECT_TRUE(
        std::regex_search(log, std::regex(stamp + GetParam().program + ": signal 15: shutting down\n")))
        << log;
}

TEST_P(SharedBehaviour, RefusedCommandLinesSayWhyAfterTheProgramName) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--port", "65536"}, 2, "--port needs a number from 0 to 65535, not '65536'"},
        {{"--port=-1"}, 2, "--port needs a number from 0 to 65535, not '-1'"},
        {{"--port"}, 2, "--port needs a value"},
        {{"--frobnicate"}, 2, "unknown argument '--frobnicate'"},
        {{"--bind", "localhost"}, 1, "--bind needs an IP address, not 'localhost'"},
        {{"--bind", "192.0.2.1"}, 1, "cannot listen on 192.0.2.1:0: "},
    };
    for (const auto& c : cases) {
        RunResult result = run_simulator(c.args, GetParam().program);
        EXPECT_EQ(result.code, c.exit_code) << c.args[0] << "\n" << result.err;
        EXPECT_EQ(result.err.rfind(prefix() + c.message, 0), 0u) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

TEST_P(SharedBehaviour, WaitAnswersAtOnceWhenMetAndAfterItsTimeWhenNot) {
    SimProcess sim = start();
    const std::string& equal = GetParam().equal_count;
    // Nothing is connected: "equal to 0" holds at once, "equal to 1" never does.
    HttpResult met = http_get(sim.url("/sim/wait?" + equal + "=0&timeout_ms=600000"));
    EXPECT_EQ(met.status, 200) << met.body;
    EXPECT_EQ(met.content_type, "application/json");
    for (const auto& count : GetParam().counts) {
        if (count == equal) continue;
        EXPECT_EQ(http_get(sim.url("/sim/wait?" + count + "=0")).status, 200) << count;
        HttpResult unmet = http_get(sim.url("/sim/wait?" + count + "=1&timeout_ms=20"));
        EXPECT_EQ(unmet.status, 408) << count;
        EXPECT_EQ(unmet.content_type, "application/json") << count;
    }
    EXPECT_EQ(http_get(sim.url("/sim/wait?" + equal + "=1&timeout_ms=0")).status, 408);
}

TEST_P(SharedBehaviour, WaitRefusesWhatItCannotWaitFor) {
    SimProcess sim = start();
    std::string known;
    for (const auto& count : GetParam().counts) known += count + ", ";
    const std::string first = GetParam().counts.front();
    struct Case {
        std::string query;
        std::string error;
    };
    const std::vector<Case> cases = {
        {first + "=x", first + " needs a number"},
        {first + "=-1", first + " needs a number"},
        {first + "=1&timeout_ms=600001", "timeout_ms is at most 600000"},
        {"timeout_ms=", "timeout_ms needs a number"},
        {"colour=1", "unknown condition 'colour' (known: " + known + "timeout_ms)"},
    };
    for (const auto& c : cases) {
        HttpResult result = http_get(sim.url("/sim/wait?" + c.query));
        EXPECT_EQ(result.status, 400) << c.query;
        EXPECT_NE(result.body.find("{\"error\":\"" + c.error + "\"}"), std::string::npos)
            << c.query << ": " << result.body;
    }
    EXPECT_EQ(http_post(sim.url("/sim/wait?" + first + "=0")).status, 405);
}

INSTANTIATE_TEST_SUITE_P(
    Simulators, SharedBehaviour,
    ::testing::Values(Simulated{"isapi_sim", {"streams", "documents", "streams_total"}, "streams"},
                      Simulated{
                          "onguard_sim", {"bridges", "bound", "acknowledgements", "events"}, "bridges"}),
    [](const ::testing::TestParamInfo<Simulated>& info) { return info.param.program; });

}  // namespace
