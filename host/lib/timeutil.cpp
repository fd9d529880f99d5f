// Time parsing, conversion and formatting, and timeval arithmetic. Zones are looked up in the zoneinfo files
// directly, so no conversion ever changes the process's TZ under another thread's feet.
#include <cstdio>
#include <ctime>
#include <string>

#include "timezone.hpp"
#include "zarn/logger.h"
#include "zarn/utils.h"

namespace {

constexpr int64_t usec_per_sec = 1000000;

int64_t floor_div(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

struct timeval make_timeval(int64_t sec, int64_t usec) {
    sec += floor_div(usec, usec_per_sec);
    usec -= floor_div(usec, usec_per_sec) * usec_per_sec;
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(sec);
    tv.tv_usec = static_cast<suseconds_t>(usec);
    return tv;
}

// The zone of a name, or nullptr for UTC (an unknown name is logged and read as UTC).
std::shared_ptr<const zarn::tz::Zone> find_zone(const char* zone) {
    if (zone == nullptr) return nullptr;
    std::shared_ptr<const zarn::tz::Zone> found = zarn::tz::Zone::find(zone);
    if (!found) zarn_log(LOG_ERROR, "Unknown time zone '%s', using UTC\n", zone);
    return found;
}

// Seconds since the epoch of the broken-down fields, read as UTC; fields out of range carry over.
int64_t civil_seconds(const struct tm& tm) {
    const int64_t months = int64_t{tm.tm_year} * 12 + tm.tm_mon;
    const int64_t year = 1900 + floor_div(months, 12);
    const auto month = static_cast<unsigned>(months - floor_div(months, 12) * 12 + 1);
    const int64_t days = zarn::tz::days_from_civil(year, month, 1) + tm.tm_mday - 1;
    return ((days * 24 + tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec;
}

// Expands "%q" (microseconds) and "%1q" to "%6q" (that many leading digits of them) before strftime sees the
// format; "%%" stays for strftime.
std::string expand_fraction(const char* format, suseconds_t usec) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06ld", static_cast<long>(usec));
    std::string out;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == 'q') {
            out += digits;
            ++p;
        } else if (p[1] >= '1' && p[1] <= '6' && p[2] == 'q') {
            out.append(digits, static_cast<size_t>(p[1] - '0'));
            p += 2;
        } else if (p[1] != '\0') {
            out += p[0];
            out += p[1];
            ++p;
        } else {
            out += '%';
        }
    }
    return out;
}

}  // namespace

extern "C" {

ZARN_API char* zarn_strptime(const char* s, const char* format, struct zarn_tm* tm) {
    if (tm == nullptr) return nullptr;
    *tm = zarn_tm{};
    if (s == nullptr || format == nullptr) return nullptr;
    return strptime(s, format, &tm->tm);
}

ZARN_API struct timeval zarn_mktime(struct zarn_tm* tm, const char* zone) {
    if (tm == nullptr) return make_timeval(0, 0);
    int64_t seconds = civil_seconds(tm->tm);
    if (std::shared_ptr<const zarn::tz::Zone> found = find_zone(zone)) seconds = found->to_utc(seconds);
    return make_timeval(seconds, tm->tm_usec);
}

ZARN_API int zarn_strftime(char* buf, size_t len, const char* format, struct timeval when, const char* zone) {
    if (buf == nullptr || len == 0) return 0;
    buf[0] = '\0';
    if (format == nullptr) return 0;
    const struct timeval norm = make_timeval(when.tv_sec, when.tv_usec);
    struct tm tm {};
    std::string abbrev = "UTC";
    long utoff = 0;
    if (std::shared_ptr<const zarn::tz::Zone> found = find_zone(zone)) {
        zarn::tz::LocalType local = found->at(norm.tv_sec);
        utoff = local.utoff;
        abbrev = std::move(local.abbrev);
        tm.tm_isdst = local.isdst ? 1 : 0;
    }
    const time_t shifted = static_cast<time_t>(norm.tv_sec + utoff);
    const int isdst = tm.tm_isdst;
    if (gmtime_r(&shifted, &tm) == nullptr) return 0;
    tm.tm_isdst = isdst;
    tm.tm_gmtoff = utoff;
    tm.tm_zone = abbrev.c_str();
    const std::string expanded = expand_fraction(format, norm.tv_usec);
    return static_cast<int>(std::strftime(buf, len, expanded.c_str(), &tm));
}

ZARN_API struct timeval zarn_tvnow(void) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return now;
}

ZARN_API struct timeval zarn_tvadd(struct timeval a, struct timeval b) {
    return make_timeval(int64_t{a.tv_sec} + b.tv_sec, int64_t{a.tv_usec} + b.tv_usec);
}

ZARN_API struct timeval zarn_tvsub(struct timeval a, struct timeval b) {
    return make_timeval(int64_t{a.tv_sec} - b.tv_sec, int64_t{a.tv_usec} - b.tv_usec);
}

ZARN_API int64_t zarn_tvdiff_ms(struct timeval end, struct timeval start) {
    const int64_t usec = (int64_t{end.tv_sec} - start.tv_sec) * usec_per_sec + (end.tv_usec - start.tv_usec);
    return floor_div(usec, 1000);
}

}  // extern "C"
