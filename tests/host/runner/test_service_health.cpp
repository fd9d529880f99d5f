// The runner's health for the service manager's watchdog: the audit writer with work queued must make rounds.
#include <gtest/gtest.h>

#include <vector>

#include "service_health.hpp"

namespace zarn::runner {
namespace {

using std::chrono::seconds;

struct Look {
    int at_s;         // seconds since the first look
    uint64_t queued;  // pushes waiting for the writer
    uint64_t rounds;  // the writer's rounds so far
};

struct Case {
    const char* name;
    std::vector<Look> looks;
    bool healthy_at_end;
};

// The stall is counted from the first look that finds work queued without a new round, and a
// completed round or an empty queue resets it. A stall of 90 s is still healthy, while 91 s is
// not. Idle time before work arrives does not count: from 501 to 601 s is 100 s.
TEST(ServiceHealth, AuditWriterStallsOnlyWithWorkQueuedAndNoRounds) {
    const std::vector<Case> cases = {
        {"idle writer, nothing queued", {{0, 0, 5}, {500, 0, 5}}, true},
        {"busy writer making rounds", {{0, 10, 1}, {60, 10, 2}, {120, 10, 3}, {180, 10, 4}}, true},
        {"retrying a full disk every 30 s",
         {{0, 100, 1}, {30, 100, 2}, {60, 100, 3}, {90, 100, 4}, {120, 100, 5}},
         true},
        {"work queued, no round for 90 s", {{0, 3, 7}, {90, 3, 7}}, true},
        {"work queued, no round for 91 s", {{0, 3, 7}, {91, 3, 7}}, false},
        {"stuck, then the queue drains", {{0, 3, 7}, {200, 3, 7}, {201, 0, 7}}, true},
        {"stuck, then a round", {{0, 3, 7}, {200, 3, 7}, {201, 3, 8}}, true},
        {"idle for long, then work that is not taken",
         {{0, 0, 7}, {500, 0, 7}, {501, 2, 7}, {560, 2, 7}},
         true},
        {"idle for long, then work not taken for 100 s",
         {{0, 0, 7}, {500, 0, 7}, {501, 2, 7}, {601, 2, 7}},
         false},
    };
    // A zero time point serves as the base, since only the spacing between looks matters.
    const HealthClock::time_point start{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh AuditStallClock so no stall carries over, and only the duration
        // returned by the last look is judged.
        AuditStallClock stall;
        HealthClock::duration stalled{};
        for (const Look& look : c.looks)
            stalled = stall.observe(look.queued, look.rounds, start + seconds(look.at_s));
        const auto reason = unhealthy_reason(stalled);
        EXPECT_EQ(!reason.has_value(), c.healthy_at_end) << (reason ? *reason : "healthy");
        if (reason) {
            EXPECT_NE(reason->find("audit writer stalled for"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace zarn::runner
