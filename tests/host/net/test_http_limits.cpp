// The HTTP server's pure decisions: which refusals reach the log (at most a line a minute per kind, with a
// count) and whether a long-lived stream may open.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "log_throttle.hpp"
#include "stream_slots.hpp"

namespace {

using zarn::runner::LogThrottle;
using zarn::runner::StreamLimits;
using zarn::runner::StreamSlots;
using zarn::runner::StreamVerdict;
using namespace std::chrono_literals;

// One call to the throttle: an event or a flush, at a time (seconds from the start), and what it answers.
struct Call {
    // True calls flush and false calls event; the table rows read more easily with the E and F
    // names below.
    bool flush;
    double at_s;
    // The count the call reports for a log line, or empty when the call logs nothing.
    std::optional<std::uint64_t> answer;
};

// Each case gets a fresh throttle, and times are offsets from the clock's zero time point, so at_s
// is the same in every case.
void run_calls(const char* name, const std::vector<Call>& calls) {
    LogThrottle throttle;
    const LogThrottle::Clock::time_point start{};
    for (size_t i = 0; i < calls.size(); ++i) {
        const auto& c = calls[i];
        // Turns fractional seconds such as 59.9 into the clock's own duration; duration_cast
        // truncates, so 59.9 s stays just short of the minute.
        const auto now = start + std::chrono::duration_cast<LogThrottle::Clock::duration>(
                                     std::chrono::duration<double>(c.at_s));
        const auto got = c.flush ? throttle.flush(now) : throttle.event(now);
        EXPECT_EQ(got, c.answer) << name << ", call " << i << " at " << c.at_s << " s";
    }
}

constexpr bool E = false, F = true;  // event, flush

TEST(LogThrottle, AtMostALineAMinuteWithACount) {
    // An empty optional: the call logs nothing.
    const std::optional<std::uint64_t> quiet;
    struct Case {
        const char* name;
        std::vector<Call> calls;
    } cases[] = {
        {"a lone event is logged at once", {{E, 0, 1}}},
        {"events within the minute are counted, not logged", {{E, 0, 1}, {E, 1, quiet}, {E, 59.9, quiet}}},
        {"the first event after the minute covers the held ones",
         {{E, 0, 1}, {E, 1, quiet}, {E, 2, quiet}, {E, 60, 3}}},
        {"a flush before the minute ends says nothing", {{E, 0, 1}, {E, 1, quiet}, {F, 30, quiet}}},
        {"a flush after the minute reports the held ones",
         {{E, 0, 1}, {E, 1, quiet}, {E, 2, quiet}, {F, 61, 2}}},
        {"a flush starts a new minute: the flood goes on counted",
         {{E, 0, 1}, {E, 1, quiet}, {F, 61, 1}, {E, 62, quiet}, {E, 120, quiet}, {F, 121, 2}}},
        {"after a quiet minute the next event is logged at once",
         {{E, 0, 1}, {F, 61, quiet}, {E, 62, 1}, {E, 63, quiet}}},
        {"nothing to flush without events", {{F, 0, quiet}, {F, 100, quiet}}},
        {"separate minutes, separate lines", {{E, 0, 1}, {E, 60, 1}, {E, 120, 1}}},
    };
    for (const auto& c : cases) run_calls(c.name, c.calls);
}

TEST(LogThrottle, AFloodGivesALineAMinute) {
    LogThrottle throttle;
    const LogThrottle::Clock::time_point start{};
    int lines = 0;
    std::uint64_t covered = 0;
    // 1000 events a second for ten minutes, a flush every five seconds.
    for (int ms = 0; ms < 600'000; ++ms) {
        // One event per millisecond, so 1000 events a second and 600000 in all.
        const auto now = start + std::chrono::milliseconds(ms);
        if (auto n = throttle.event(now)) ++lines, covered += *n;
        // A flush falls at 0, 5000, 10000 ms and so on, together with that millisecond's event.
        if (ms % 5000 == 0)
            if (auto n = throttle.flush(now)) ++lines, covered += *n;
    }
    // Ten minutes at a line a minute give ten lines; the bounds allow one more.
    EXPECT_LE(lines, 11);
    EXPECT_GE(lines, 10);
    // A flush at 700 s, well past the last minute, reports whatever is still held, so every event
    // is counted exactly once.
    const auto rest = throttle.flush(start + 700s);
    EXPECT_EQ(covered + rest.value_or(0), 600'000u) << "every event is counted in some line";
}

TEST(StreamSlots, DecisionTable) {
    // The first limit caps all open streams and the second caps streams from one address, as the
    // cases show: {4, 0} is server_full and {2, 2} is address_full.
    const StreamLimits limits{4, 2};
    struct Case {
        size_t total, from_address;
        StreamVerdict verdict;
    } cases[] = {
        {0, 0, StreamVerdict::admit},        {1, 1, StreamVerdict::admit},
        {3, 0, StreamVerdict::admit},        {3, 2, StreamVerdict::address_full},
        {4, 0, StreamVerdict::server_full},  {5, 5, StreamVerdict::server_full},
        {2, 2, StreamVerdict::address_full},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zarn::runner::decide_stream(c.total, c.from_address, limits), c.verdict)
            << c.total << " open, " << c.from_address << " from the address";
}

TEST(StreamSlots, TicketsHoldSlotsUntilDropped) {
    auto slots = std::make_shared<StreamSlots>(StreamLimits{3, 2});
    std::unique_ptr<StreamSlots::Ticket> a1, a2, a3, b1, b2;
    EXPECT_EQ(slots->open("10.0.0.1", a1), StreamVerdict::admit);
    EXPECT_EQ(slots->open("10.0.0.1", a2), StreamVerdict::admit);
    // The address already holds two of its two slots, so the ticket is left null.
    EXPECT_EQ(slots->open("10.0.0.1", a3), StreamVerdict::address_full);
    EXPECT_EQ(a3, nullptr);
    EXPECT_EQ(slots->open("10.0.0.2", b1), StreamVerdict::admit);
    // The address has only one stream, but all three server slots are taken.
    EXPECT_EQ(slots->open("10.0.0.2", b2), StreamVerdict::server_full);
    EXPECT_EQ(slots->open_streams(), 3u);
    a1.reset();  // a stream ends: its address may open another
    EXPECT_EQ(slots->open_streams(), 2u);
    EXPECT_EQ(slots->open("10.0.0.1", a3), StreamVerdict::admit);
    a2.reset();
    a3.reset();
    b1.reset();
    EXPECT_EQ(slots->open_streams(), 0u);
}

}  // namespace
