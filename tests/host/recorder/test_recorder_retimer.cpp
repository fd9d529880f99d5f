// Recorded times from arrival times: a table of arrival patterns (steady, bursts, jitter, lost frames, a
// stalled source, a rate change, a clock set back, audio of known length) and what a recording of each
// must look like.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "retimer.hpp"

namespace {

using zarn::recorder::Retimer;

constexpr int64_t kMs = 1000;
constexpr int64_t kStart = 1'765'000'000'000'000;

// Arrival times of `frames` frames `interval` apart, released in groups every `burst` (0: as they come).
std::vector<int64_t> paced(int frames, int64_t interval, int64_t burst = 0) {
    std::vector<int64_t> out;
    for (int i = 0; i < frames; ++i) {
        const int64_t made = int64_t{i} * interval;
        out.push_back(kStart + (burst > 0 ? (made / burst + 1) * burst : made));
    }
    return out;
}

struct Case {
    std::string name;
    std::function<std::vector<int64_t>()> arrivals;
    int64_t duration = 0;         // the frames' own length, when known
    int64_t interval = 0;         // recorded intervals after `settled` are this ...
    int64_t tolerance = 3 * kMs;  // ... give or take this, apart from the gaps
    size_t settled = 50;          // frames before the check
    int64_t gap_at_least = 0;     // gaps in the arrivals at least this long are recorded as such
    bool increasing = true;
};

std::vector<Case> cases() {
    return {
        {"Steady", [] { return paced(500, 40 * kMs); }, 0, 40 * kMs, 0, 0},
        {"BurstsOf200ms", [] { return paced(750, 40 * kMs, 200 * kMs); }, 0, 40 * kMs},
        {"BurstsOf400ms", [] { return paced(750, 40 * kMs, 400 * kMs); }, 0, 40 * kMs},
        {"BurstsAt30fps", [] { return paced(900, 33'333, 250 * kMs); }, 0, 33'333},
        {"Jitter",
         [] {
             std::mt19937 random(7);
             auto out = paced(750, 40 * kMs);
             for (size_t i = 0; i < out.size(); ++i)
                 out[i] += std::uniform_int_distribution<int64_t>(0, 30 * kMs)(random);
             std::sort(out.begin(), out.end());
             return out;
         },
         0, 40 * kMs},
        // A frame lost every 4 s: the gap shows (within 2 s of the loss), no time is lost.
        {"LostFrames",
         [] {
             auto out = paced(750, 40 * kMs);
             for (size_t i = 600; i >= 100; i -= 100) out.erase(out.begin() + static_cast<long>(i));
             return out;
         },
         0, 40 * kMs, 3 * kMs, 60, 70 * kMs},
        {"StalledFor3s",
         [] {
             auto out = paced(600, 40 * kMs, 200 * kMs);
             for (size_t i = 300; i < out.size(); ++i) out[i] += 3'000 * kMs;
             return out;
         },
         0, 40 * kMs, 3 * kMs, 50, 2'800 * kMs},
        {"AudioInBursts", [] { return paced(400, 64 * kMs, 320 * kMs); }, 64 * kMs, 64 * kMs, 4 * kMs},
        {"ClockSetBack",
         [] {
             auto out = paced(400, 40 * kMs);
             for (size_t i = 200; i < out.size(); ++i) out[i] -= 100'000 * kMs;
             return out;
         },
         0, 0, 0, 0, 0, false},
        {"RateDropsTo10fps",
         [] {
             auto out = paced(500, 40 * kMs);
             for (int i = 1; i <= 200; ++i) out.push_back(out[499] + i * 100 * kMs);
             return out;
         },
         0, 0},
    };
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class RetimerTable : public ::testing::TestWithParam<Case> {};

TEST_P(RetimerTable, RecordedTimes) {
    const Case& c = GetParam();
    const auto arrivals = c.arrivals();
    Retimer retimer;
    std::vector<int64_t> recorded;
    for (const int64_t t : arrivals) recorded.push_back(retimer.next(t, c.duration));
    std::vector<size_t> long_intervals;
    for (size_t i = 0; i < recorded.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // Never far from the arrival.
        EXPECT_LE(std::abs(recorded[i] - arrivals[i]), 500 * kMs);
        if (i == 0) continue;
        const int64_t interval = recorded[i] - recorded[i - 1];
        if (c.increasing) {
            EXPECT_GT(interval, 0);
        }
        const bool gap = c.gap_at_least > 0 && interval >= c.gap_at_least;
        if (gap) long_intervals.push_back(i);
        if (c.interval > 0 && i > c.settled && !gap) {
            EXPECT_NEAR(interval, c.interval, c.tolerance);
        }
    }
    // Gaps in the arrivals stay gaps: each one is recorded as a longer interval once.
    if (c.gap_at_least > 0) {
        size_t arrival_gaps = 0;
        for (size_t i = 1; i < arrivals.size(); ++i)
            arrival_gaps += arrivals[i] - arrivals[i - 1] >= c.gap_at_least;
        EXPECT_EQ(long_intervals.size(), arrival_gaps);
    }
    if (!c.increasing) {
        // The times after the clock change follow the new clock at once.
        for (size_t i = 200; i < recorded.size(); ++i) EXPECT_EQ(recorded[i], arrivals[i]);
    }
    // No drift: the last frame is recorded close to its arrival.
    EXPECT_LE(std::abs(recorded.back() - arrivals.back()), 250 * kMs);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, RetimerTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
