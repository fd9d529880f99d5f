// The runner's restart back-off: quick failures double the wait up to 30 s, a long run brings it back to 1 s.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "backoff.hpp"

namespace {

using zarn::runner::backoff_second;
using zarn::runner::next_backoff;

TEST(Backoff, QuickFailuresDoubleAndALongRunStartsOver) {
    struct Case {
        int previous;
        double ran;
        int wait;
    } cases[] = {
        {0, 0, 1},     // the first failure (or a start that failed)
        {0, 3600, 1},  // the first run ended after an hour
        {1, 0.02, 2},  {2, 9.99, 4}, {4, 0, 8}, {8, 0, 16}, {16, 0, 30},  // capped
        {30, 5, 30},                                                      // and stays there
        {30, 10, 1},                                                      // a run of 10 s is a long one
        {16, 10.5, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_backoff(c.previous, c.ran), c.wait) << c.previous << " after " << c.ran << " s";
}

TEST(Backoff, ASecondIsASecondUnlessATestShortensIt) {
    struct Case {
        const char* setting;  // null: unset
        long ms;
    } cases[] = {
        {nullptr, 1000}, {"50", 50}, {"999", 999}, {"0", 1000}, {"-5", 1000}, {"5000", 1000}, {"junk", 1000},
    };
    for (const auto& c : cases) {
        if (c.setting)
            setenv("ZARN_TEST_BACKOFF_SECOND_MS", c.setting, 1);
        else
            unsetenv("ZARN_TEST_BACKOFF_SECOND_MS");
        EXPECT_EQ(backoff_second().count(), c.ms) << (c.setting ? c.setting : "unset");
    }
    unsetenv("ZARN_TEST_BACKOFF_SECOND_MS");
}

}  // namespace
