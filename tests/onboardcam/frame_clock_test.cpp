// The picture clock over synthetic (device time, local time) sequences.
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

#include "frame_clock.hpp"
#include "zarn/logger.h"

namespace onboard_test {
namespace {

using onboard::LogLine;

constexpr int64_t kBase = 1700000000;

}  // namespace
}  // namespace onboard_test

namespace onboard {
void PrintTo(const LogLine& line, std::ostream* out) {
    *out << line.level << " \"" << line.text << "\"";
}
}  // namespace onboard

namespace onboard_test {
namespace {

struct Step {
    timeval device;
    timeval local;
    timeval output;
    std::vector<LogLine> lines = {};
};

std::string text(timeval t) {
    return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_usec);
}

void run(const char* name, const std::vector<Step>& steps) {
    SCOPED_TRACE(name);
    onboard::FrameClock clock;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const onboard::FrameClock::Result result = clock.next(steps[i].device, steps[i].local);
        EXPECT_EQ(text(steps[i].output), text(result.output));
        EXPECT_EQ(steps[i].lines, result.lines);
    }
}

LogLine warning(std::string t) {
    return {ZARN_LOG_LEVEL_WARNING, std::move(t)};
}
LogLine notice(std::string t) {
    return {ZARN_LOG_LEVEL_NOTICE, std::move(t)};
}
LogLine error(std::string t) {
    return {ZARN_LOG_LEVEL_ERROR, std::move(t)};
}

TEST(FrameClock, FirstPictureAndSteadyState) {
    run("device_behind_local", {
                                   {{1000, 0}, {kBase, 100000}, {kBase, 100000}},
                                   // Arrival jitter within half a second leaves the device's spacing alone.
                                   {{1000, 33333}, {kBase, 150000}, {kBase, 133333}},
                                   {{1000, 66666}, {kBase, 566000}, {kBase, 166666}},
                                   {{1000, 99999}, {kBase, 110000}, {kBase, 199999}},
                               });
    run("device_ahead_of_local", {
                                     {{kBase + 50, 0}, {kBase, 250000}, {kBase, 250000}},
                                     {{kBase + 50, 40000}, {kBase, 300000}, {kBase, 290000}},
                                 });
}

// The device clock jumps 2 s ahead; pictures every local second.
std::vector<Step> jump_ahead() {
    std::vector<Step> steps;
    for (int k = 0; k < 4; ++k) steps.push_back({{1000 + k, 0}, {kBase + k, 100000}, {kBase + k, 100000}});
    const std::string old_diff = ", Old diff: +1699999000.100000";
    for (int k = 4; k <= 17; ++k) {
        Step step{{1002 + k, 0}, {kBase + k, 100000}, {kBase + k + 2, 100000}};
        if (k == 10)  // deviating for more than 5 whole seconds (since kBase + 4)
            step.lines = {
                notice("Detected time diff between our and remote clock: +1699998998.100000" + old_diff)};
        if (k >= 15) step.output = {kBase + k, 100000};
        if (k == 15) {
            step.lines = {warning("Applying new diff: +1699998998.100000" + old_diff),
                          error("Oops, time went backwards (1700000015.100000 < 1700000016.100000)")};
            step.output = {kBase + 16, 103000};
        }
        if (k == 16) {
            step.lines = {error("Oops, time went backwards (1700000016.100000 < 1700000016.103000)")};
            step.output = {kBase + 16, 106000};
        }
        steps.push_back(step);
    }
    return steps;
}

TEST(FrameClock, JumpIsAdoptedOnlyAfterMoreThanTenSeconds) {
    run("jump_ahead", jump_ahead());

    // One picture back within half a second starts the count again: no new offset 11 s after the first
    // deviation.
    std::vector<Step> interrupted;
    interrupted.push_back({{1000, 0}, {kBase, 100000}, {kBase, 100000}});
    for (int k = 1; k <= 8; ++k) {
        Step step{{1002 + k, 0}, {kBase + k, 100000}, {kBase + k + 2, 100000}};
        if (k == 7)
            step.lines = {
                notice("Detected time diff between our and remote clock: +1699998998.100000, Old diff: "
                       "+1699999000.100000")};
        interrupted.push_back(step);
    }
    // Back on the old offset: the time it gives lies before the last one handed on.
    interrupted.push_back({{1009, 0},
                           {kBase + 9, 100000},
                           {kBase + 10, 103000},
                           {error("Oops, time went backwards (1700000009.100000 < 1700000010.100000)")}});
    for (int k = 10; k <= 13; ++k)
        interrupted.push_back({{1002 + k, 0}, {kBase + k, 100000}, {kBase + k + 2, 100000}});
    run("interrupted", interrupted);

    // The device clock falls 3 s behind: the offset grows, the new one is announced with its own size.
    std::vector<Step> behind;
    behind.push_back({{1000, 0}, {kBase, 0}, {kBase, 0}});
    for (int k = 1; k <= 12; ++k) {
        Step step{{997 + k, 0}, {kBase + k, 0}, {kBase + k - 3, 0}};
        // The first pictures after the fall would step back: each goes 3 ms after the one before.
        const char* backwards[] = {"", "(1699999998.0 < 1700000000.0)", "(1699999999.0 < 1700000000.3000)",
                                   "(1700000000.0 < 1700000000.6000)"};
        if (k <= 3) {
            step.output = {kBase, 3000 * k};
            step.lines = {error(std::string("Oops, time went backwards ") + backwards[k])};
        }
        if (k == 7)
            step.lines = {
                notice("Detected time diff between our and remote clock: +1699999003.0, Old diff: "
                       "+1699999000.0")};
        if (k == 12) {
            step.lines = {warning("Applying new diff: +1699999003.0, Old diff: +1699999000.0")};
            step.output = {kBase + 12, 0};
        }
        behind.push_back(step);
    }
    run("falls_behind", behind);
}

TEST(FrameClock, OnlyTheSizesOfOffsetsAreCompared) {
    // Device 0.3 s behind, then 0.3 s ahead: the offset's direction flipped but its size did not, so the old
    // offset stays (pictures run 0.6 s ahead of arrival) and nothing is said.
    std::vector<Step> steps;
    steps.push_back({{kBase, 0}, {kBase, 300000}, {kBase, 300000}});
    for (int k = 1; k <= 13; ++k) steps.push_back({{kBase + k, 300000}, {kBase + k, 0}, {kBase + k, 600000}});
    run("flipped_direction", steps);
}

TEST(FrameClock, TimesThatFailToAdvanceAreMovedOn) {
    run("same_pts",
        {
            {{1000, 5000}, {kBase, 5000}, {kBase, 5000}},
            {{1000, 5000},
             {kBase, 40000},
             {kBase, 8000},
             {warning("Weird time of the frame from remote sorce:  (1700000000.5000 == 1700000000.5000)")}},
            {{1000, 38333}, {kBase, 70000}, {kBase, 38333}},
        });
    run("pts_going_back", {
                              {{1000, 100000}, {kBase, 100000}, {kBase, 100000}},
                              {{1000, 50000},
                               {kBase, 133000},
                               {kBase, 103000},
                               {error("Oops, time went backwards (1700000000.50000 < 1700000000.100000)")}},
                              {{1000, 133333}, {kBase, 166000}, {kBase, 133333}},
                          });
}

TEST(FrameClock, DeviceTimeFromPts) {
    const AVRational ninety_k{1, 90000};
    EXPECT_EQ("1.500000", text(onboard::device_time(135000, ninety_k)));
    const timeval none = onboard::device_time(AV_NOPTS_VALUE, ninety_k);
    EXPECT_EQ(0, none.tv_sec);
    EXPECT_EQ(0, none.tv_usec);
    const timeval thirty = onboard::device_time(31, AVRational{1, 30});
    EXPECT_EQ(1, thirty.tv_sec);
    EXPECT_EQ(33333, thirty.tv_usec);
}

}  // namespace
}  // namespace onboard_test
