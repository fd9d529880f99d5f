// Time zones read from the system's zoneinfo files (TZif, RFC 8536) or given as POSIX TZ texts, without
// touching the process's TZ setting, so that conversions are safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::tz {

// Local time kind in effect at some instant.
struct LocalType {
    int32_t utoff = 0;  // seconds east of UTC
    bool isdst = false;
    std::string abbrev;
};

// Day rule of a POSIX TZ text: "Jn" (1-365, no leap day), "n" (0-365) or "Mm.w.d".
struct DayRule {
    enum class Kind { julian_no_leap, zero_based, month_week_day } kind = Kind::month_week_day;
    int day = 0;  // Jn, n, or d (0 = Sunday) of Mm.w.d
    int month = 0;
    int week = 0;
    int32_t time = 7200;  // seconds after local midnight
};

// "std offset [dst [offset] [,start[/time],end[/time]]]".
struct PosixRule {
    LocalType standard;
    std::optional<LocalType> daylight;
    DayRule start;
    DayRule end;

    static std::optional<PosixRule> parse(std::string_view text);
    LocalType at(int64_t utc) const;
};

class Zone {
  public:
    // The zone of a name such as "Europe/Berlin" (or a POSIX TZ text), cached; nullptr when unknown.
    static std::shared_ptr<const Zone> find(std::string_view name);
    // Parses the contents of a TZif file; nullopt when malformed.
    static std::optional<Zone> from_tzif(std::string_view data);
    static Zone from_rule(PosixRule rule);

    LocalType at(int64_t utc) const;
    // The instant of a local wall-clock time given as seconds since the epoch as if it were UTC. A time that
    // occurs twice gives the earlier instant; a skipped time is read with the offset before the change.
    int64_t to_utc(int64_t local) const;

  private:
    struct Transition {
        int64_t time;
        size_t type;
    };
    std::vector<LocalType> types_;
    std::vector<Transition> transitions_;
    std::optional<PosixRule> rule_;  // for instants after the last transition
};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

}  // namespace zarn::tz
