// Time parsing, zone conversion (checked against the C library's own zone handling), formatting and timeval
// arithmetic.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zarn/logger.h"
#include "zarn/utils.h"

namespace {

zarn_tm parse(const char* text, const char* format = "%Y-%m-%dT%H:%M:%S") {
    zarn_tm tm;
    EXPECT_NE(zarn_strptime(text, format, &tm), nullptr) << text;
    return tm;
}

std::string format(time_t sec, suseconds_t usec, const char* fmt, const char* zone) {
    char buf[128];
    const struct timeval when = {sec, usec};
    const int n = zarn_strftime(buf, sizeof buf, fmt, when, zone);
    return std::string(buf, static_cast<size_t>(n));
}

TEST(Strptime, ReadsFieldsAndStopsAfterTheFormat) {
    const char text[] = "2023-05-04T09:08:07-04:00";
    zarn_tm tm;
    const char* rest = zarn_strptime(text, "%Y-%m-%dT%H:%M:%S", &tm);
    ASSERT_EQ(rest, text + 19);
    EXPECT_STREQ(rest, "-04:00");
    EXPECT_EQ(tm.tm.tm_year, 123);
    EXPECT_EQ(tm.tm.tm_mon, 4);
    EXPECT_EQ(tm.tm.tm_mday, 4);
    EXPECT_EQ(tm.tm.tm_hour, 9);
    EXPECT_EQ(tm.tm.tm_min, 8);
    EXPECT_EQ(tm.tm.tm_sec, 7);
}

TEST(Strptime, ZeroFillsAndRefusesMismatches) {
    zarn_tm tm;
    tm.tm.tm_year = 99;
    tm.tm_usec = 77;
    ASSERT_NE(zarn_strptime("10:30", "%H:%M", &tm), nullptr);
    EXPECT_EQ(tm.tm.tm_year, 0);
    EXPECT_EQ(tm.tm.tm_mday, 0);
    EXPECT_EQ(tm.tm_usec, 0);
    EXPECT_EQ(tm.tm.tm_hour, 10);
    for (const char* bad :
         {"", "garbage", "2023-13-01T00:00:00", "2023-05-04 09:00:00", "2023-05-04T25:00:00"}) {
        EXPECT_EQ(zarn_strptime(bad, "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << bad;
    }
    EXPECT_EQ(zarn_strptime(nullptr, "%H", &tm), nullptr);
    EXPECT_EQ(zarn_strptime("10", nullptr, &tm), nullptr);
}

TEST(Mktime, ReadsUtcWithoutAZone) {
    const struct {
        const char* text;
        time_t expected;
    } cases[] = {{"1970-01-01T00:00:00", 0},
                 {"2023-05-04T09:00:00", 1683190800},
                 {"2024-02-29T12:00:00", 1709208000},
                 {"2038-01-19T03:14:08", 2147483648},
                 {"1969-12-31T23:59:59", -1}};
    for (const auto& c : cases) {
        zarn_tm tm = parse(c.text);
        const struct timeval tv = zarn_mktime(&tm, nullptr);
        EXPECT_EQ(tv.tv_sec, c.expected) << c.text;
        EXPECT_EQ(tv.tv_usec, 0);
    }
}

TEST(Mktime, CarriesFieldsOutOfRange) {
    zarn_tm tm = parse("2023-12-31T23:59:59");
    tm.tm.tm_sec += 1;
    tm.tm_usec = 1250000;
    const struct timeval tv = zarn_mktime(&tm, nullptr);
    EXPECT_EQ(tv.tv_sec, 1704067200 + 1);  // 2024-01-01T00:00:01
    EXPECT_EQ(tv.tv_usec, 250000);
    tm = parse("2023-01-01T00:00:00");
    tm.tm.tm_mon = 13;  // February of the next year
    EXPECT_EQ(zarn_mktime(&tm, nullptr).tv_sec, 1706745600);
}

TEST(Mktime, ReadsWallClockTimeOfAZone) {
    const struct {
        const char* zone;
        const char* local;
        const char* utc;
    } cases[] = {
        {"Europe/Berlin", "2023-07-01T12:00:00", "2023-07-01T10:00:00"},
        {"Europe/Berlin", "2023-01-15T12:00:00", "2023-01-15T11:00:00"},
        // Skipped by the spring change: read with the offset before it.
        {"Europe/Berlin", "2023-03-26T02:30:00", "2023-03-26T01:30:00"},
        // Twice in the autumn: the earlier instant.
        {"Europe/Berlin", "2023-10-29T02:30:00", "2023-10-29T00:30:00"},
        {"Europe/Berlin", "2100-07-01T12:00:00", "2100-07-01T10:00:00"},
        {"America/New_York", "2023-07-04T12:00:00", "2023-07-04T16:00:00"},
        {"Australia/Sydney", "2023-01-15T12:00:00", "2023-01-15T01:00:00"},
        {"Australia/Sydney", "2023-07-15T12:00:00", "2023-07-15T02:00:00"},
        {"Asia/Kolkata", "2023-07-01T12:00:00", "2023-07-01T06:30:00"},
        {"UTC", "2023-07-01T12:00:00", "2023-07-01T12:00:00"},
        {":Europe/Berlin", "2023-07-01T12:00:00", "2023-07-01T10:00:00"},
        // POSIX TZ texts.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2023-07-01T12:00:00", "2023-07-01T10:00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2023-10-29T02:30:00", "2023-10-29T00:30:00"},
        {"<+0330>-3:30", "2023-07-01T12:00:00", "2023-07-01T08:30:00"},
        {"EST5EDT", "2023-07-04T12:00:00", "2023-07-04T16:00:00"},
    };
    for (const auto& c : cases) {
        zarn_tm local = parse(c.local);
        zarn_tm utc = parse(c.utc);
        EXPECT_EQ(zarn_mktime(&local, c.zone).tv_sec, zarn_mktime(&utc, nullptr).tv_sec)
            << c.zone << " " << c.local;
    }
}

std::mutex log_mutex;
std::vector<std::string> log_lines;

void capture(int level, const char* line, void*) {
    std::lock_guard lock(log_mutex);
    if (level == ZARN_LOG_LEVEL_ERROR) log_lines.emplace_back(line);
}

TEST(Mktime, UnknownZoneIsLoggedAndReadAsUtc) {
    zarn_log_set_sink(capture, nullptr);
    for (const char* zone : {"Nowhere/Special", "../../etc/passwd", "/etc/localtime", ""}) {
        {
            std::lock_guard lock(log_mutex);
            log_lines.clear();
        }
        zarn_tm tm = parse("2023-07-01T12:00:00");
        EXPECT_EQ(zarn_mktime(&tm, zone).tv_sec, 1688212800) << zone;
        std::lock_guard lock(log_mutex);
        ASSERT_EQ(log_lines.size(), 1u) << zone;
        EXPECT_NE(log_lines[0].find(std::string("Unknown time zone '") + zone + "'"), std::string::npos)
            << log_lines[0];
    }
    zarn_log_set_sink(nullptr, nullptr);
}

TEST(Strftime, FormatsWithMicrosecondsAndZones) {
    const time_t when = 1683190800;  // 2023-05-04T09:00:00Z
    const struct {
        const char* fmt;
        suseconds_t usec;
        const char* zone;
        const char* expected;
    } cases[] = {
        {"%Y-%m-%d %H:%M:%S.%q", 42, nullptr, "2023-05-04 09:00:00.000042"},
        {"%T.%3q", 123456, nullptr, "09:00:00.123"},
        {"%1q|%6q|%%q|%%", 987654, nullptr, "9|987654|%q|%"},
        {"%H:%M %Z %z", 0, "Europe/Berlin", "11:00 CEST +0200"},
        {"%H:%M %Z %z", 0, "America/New_York", "05:00 EDT -0400"},
        {"%d %H:%M %Z", 0, "Australia/Sydney", "04 19:00 AEST"},
        {"%H:%M %z", 0, "Asia/Kolkata", "14:30 +0530"},
        {"%H:%M %Z", 0, nullptr, "09:00 UTC"},
        {"%S.%q", -1, nullptr, "59.999999"},
    };
    for (const auto& c : cases) EXPECT_EQ(format(when, c.usec, c.fmt, c.zone), c.expected) << c.fmt;

    char small[8] = "xxxxxxx";
    EXPECT_EQ(zarn_strftime(small, sizeof small, "%Y-%m-%d", {when, 0}, nullptr), 0);
    EXPECT_EQ(zarn_strftime(small, 0, "%Y", {when, 0}, nullptr), 0);
}

// Sets TZ for one test (the test runs on one thread) and puts the old value back.
class ScopedTz {
  public:
    explicit ScopedTz(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::optional<std::string> old_;
};

long c_library_offset(time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    return local.tm_gmtoff;
}

// The local time and zone name at t agree with the C library's, and reading that local time back gives t (or
// an earlier instant with the same local time). Returns false after reporting a failure.
bool agrees_at(const char* zone, time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    char expected[64];
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S %Z %z", &local);
    const std::string actual = format(t, 0, "%Y-%m-%dT%H:%M:%S %Z %z", zone);
    if (actual != expected) {
        ADD_FAILURE() << zone << " at " << t << ": " << actual << " != " << expected;
        return false;
    }
    zarn_tm back = parse(actual.substr(0, 19).c_str());
    const time_t read = zarn_mktime(&back, zone).tv_sec;
    if (read > t || format(read, 0, "%Y-%m-%dT%H:%M:%S", zone) != actual.substr(0, 19)) {
        ADD_FAILURE() << zone << " at " << t << " (" << actual << "): read back as " << read;
        return false;
    }
    return true;
}

// From 1950 to 2100 in steps of a little over nine days, and on both sides of every change of offset the C
// library knows of (found by bisection), so that each transition, the file's table and its closing rule are
// all checked.
TEST(Zones, AgreeWithTheCLibrary) {
    constexpr time_t first = -631152000;  // 1950
    constexpr time_t last = 4102444800;   // 2100
    constexpr time_t step = 9 * 86400 + 7 * 3600 + 13 * 60;
    for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Sydney", "America/Sao_Paulo",
                             "Pacific/Chatham", "Africa/Casablanca"}) {
        ScopedTz tz(zone);
        int failures = 0;
        long previous_offset = c_library_offset(first);
        for (time_t t = first; t < last && failures < 5; t += step) {
            if (!agrees_at(zone, t)) ++failures;
            const long offset = c_library_offset(t);
            if (offset == previous_offset) continue;
            time_t before = t - step;
            time_t after = t;
            while (after - before > 1) {
                const time_t middle = before + (after - before) / 2;
                (c_library_offset(middle) == previous_offset ? before : after) = middle;
            }
            for (time_t edge : {before - 1, before, after, after + 1}) {
                if (!agrees_at(zone, edge)) ++failures;
            }
            previous_offset = offset;
        }
    }
}

// Conversions in different zones on several threads at once give what they give on one thread.
TEST(Zones, ConvertOnSeveralThreadsAtOnce) {
    const char* zones[] = {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Kolkata"};
    std::vector<std::string> expected;
    for (const char* zone : zones) expected.push_back(format(1683190800, 0, "%F %T %Z", zone));
    std::vector<int> wrong(std::size(zones), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(zones); ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 500; ++n) {
                zarn_tm tm = parse("2023-05-04T09:00:00");
                const time_t utc = zarn_mktime(&tm, nullptr).tv_sec;
                if (format(utc, 0, "%F %T %Z", zones[i]) != expected[i]) ++wrong[i];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < std::size(zones); ++i) EXPECT_EQ(wrong[i], 0) << zones[i];
}

TEST(Timeval, ArithmeticNormalisesMicroseconds) {
    const struct {
        struct timeval a, b, sum, difference;
    } cases[] = {
        {{1, 900000}, {0, 200000}, {2, 100000}, {1, 700000}},
        {{1, 100000}, {0, 200000}, {1, 300000}, {0, 900000}},
        {{0, 0}, {0, 1}, {0, 1}, {-1, 999999}},
        {{5, 0}, {-2, 500000}, {3, 500000}, {6, 500000}},
        {{0, 1500000}, {0, 0}, {1, 500000}, {1, 500000}},  // unnormalised input
    };
    for (const auto& c : cases) {
        const struct timeval sum = zarn_tvadd(c.a, c.b);
        const struct timeval difference = zarn_tvsub(c.a, c.b);
        EXPECT_EQ(sum.tv_sec, c.sum.tv_sec);
        EXPECT_EQ(sum.tv_usec, c.sum.tv_usec);
        EXPECT_EQ(difference.tv_sec, c.difference.tv_sec);
        EXPECT_EQ(difference.tv_usec, c.difference.tv_usec);
    }
}

TEST(Timeval, DifferenceInMilliseconds) {
    const struct {
        struct timeval end, start;
        int64_t ms;
    } cases[] = {
        {{2, 500}, {1, 0}, 1000},
        {{2, 0}, {1, 999999}, 0},
        {{1, 0}, {2, 0}, -1000},
        {{0, 0}, {0, 1}, -1},
        {{100000000, 0}, {0, 0}, 100000000000LL},
    };
    for (const auto& c : cases) EXPECT_EQ(zarn_tvdiff_ms(c.end, c.start), c.ms);
    const struct timeval now = zarn_tvnow();
    EXPECT_GT(now.tv_sec, 1600000000);
    EXPECT_GE(now.tv_usec, 0);
    EXPECT_LT(now.tv_usec, 1000000);
}

}  // namespace
