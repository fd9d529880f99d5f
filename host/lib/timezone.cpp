// Zoneinfo reader and POSIX TZ rules; see timezone.hpp.
#include "timezone.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace zarn::tz {
namespace {

// Days are taken as exactly 86400 seconds, with no leap seconds, as in POSIX time.
constexpr int64_t seconds_per_day = 86400;
// Zone files are a few kilobytes; anything far larger is not one.
constexpr std::streamsize max_tzif_size = 1 << 20;
// Names come from configuration; a bounded cache keeps a stream of odd names from growing it.
constexpr size_t max_cached_zones = 64;

// Howard Hinnant's civil-date algorithms.
int64_t floor_div(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Returns the year of a day count since 1970-01-01. Days are shifted to start on 0000-03-01 so the
// leap day ends each year, and January and February fall into the next civil year, hence the +1.
// For example, day 0 gives era 4, doe 135080, yoe 369, month 1 and year 1970.
int64_t civil_year(int64_t days) {
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    return yoe + era * 400 + (month <= 2 ? 1 : 0);
}

bool is_leap(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int weekday(int64_t days) {
    // Adding 11 rather than 4 keeps remainders down to -6 non-negative: day -1 gives 10 % 7 = 3, a
    // Wednesday.
    return static_cast<int>(((days % 7) + 11) % 7);
}  // 0 = Sunday; 1970-01-01 was a Thursday

// Days since the epoch of the day a rule names in `year`.
int64_t rule_day(const DayRule& rule, int64_t year) {
    const int64_t jan1 = days_from_civil(year, 1, 1);
    switch (rule.kind) {
        case DayRule::Kind::julian_no_leap:
            // Jn counts 1 to 365 and never Feb 29, so in a leap year days from 60 on move one
            // later; J60 is March 1 either way.
            return jan1 + rule.day - 1 + (is_leap(year) && rule.day >= 60 ? 1 : 0);
        case DayRule::Kind::zero_based:
            // The plain form counts from 0 and does include Feb 29.
            return jan1 + rule.day;
        case DayRule::Kind::month_week_day:
            break;
    }
    const int64_t first = days_from_civil(year, static_cast<unsigned>(rule.month), 1);
    const int64_t next = rule.month == 12 ? days_from_civil(year + 1, 1, 1)
                                          : days_from_civil(year, static_cast<unsigned>(rule.month) + 1, 1);
    // Finds the first weekday d of the month, then moves w - 1 weeks on. For example, M3.2.0 in
    // 2024 starts from Friday March 1, moves 2 days to Sunday March 3, then to March 10.
    int64_t day = first + (rule.day - weekday(first) + 7) % 7 + 7 * (rule.week - 1);
    while (day >= next) day -= 7;  // week 5 means the last one
    return day;
}

// A small cursor over a POSIX TZ text.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}
    bool done() const { return pos_ == text_.size(); }
    char peek() const { return done() ? '\0' : text_[pos_]; }
    bool accept(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }

    // Quoted names may hold any characters except '>', as in <+03>; both forms need at least three
    // characters.
    std::optional<std::string> name() {
        if (accept('<')) {
            const size_t close = text_.find('>', pos_);
            if (close == std::string_view::npos || close - pos_ < 3) return std::nullopt;
            std::string quoted(text_.substr(pos_, close - pos_));
            pos_ = close + 1;
            return quoted;
        }
        const size_t start = pos_;
        while (std::isalpha(static_cast<unsigned char>(peek()))) ++pos_;
        if (pos_ - start < 3) return std::nullopt;
        return std::string(text_.substr(start, pos_ - start));
    }

    // Digits are read only until the value passes max, so long digit runs fail before they can
    // overflow an int.
    std::optional<int> number(int min, int max) {
        if (!std::isdigit(static_cast<unsigned char>(peek()))) return std::nullopt;
        int value = 0;
        while (std::isdigit(static_cast<unsigned char>(peek()))) {
            value = value * 10 + (text_[pos_++] - '0');
            if (value > max) return std::nullopt;
        }
        if (value < min) return std::nullopt;
        return value;
    }

    // [+-]hh[:mm[:ss]] in seconds.
    std::optional<int32_t> duration(int max_hours) {
        // A '-' gives -1; otherwise an optional '+' is consumed through the comma operator and the
        // sign is 1.
        const int sign = accept('-') ? -1 : (accept('+'), 1);
        const std::optional<int> hours = number(0, max_hours);
        if (!hours) return std::nullopt;
        int32_t seconds = *hours * 3600;
        if (accept(':')) {
            const std::optional<int> minutes = number(0, 59);
            if (!minutes) return std::nullopt;
            seconds += *minutes * 60;
            if (accept(':')) {
                const std::optional<int> secs = number(0, 59);
                if (!secs) return std::nullopt;
                seconds += *secs;
            }
        }
        return sign * seconds;
    }

    // Accepts Jn, Mm.w.d or a plain n, then an optional /time of up to 167 hours.
    std::optional<DayRule> day_rule() {
        DayRule rule;
        if (accept('J')) {
            const std::optional<int> day = number(1, 365);
            if (!day) return std::nullopt;
            rule.kind = DayRule::Kind::julian_no_leap;
            rule.day = *day;
        } else if (accept('M')) {
            const std::optional<int> month = number(1, 12);
            if (!month || !accept('.')) return std::nullopt;
            const std::optional<int> week = number(1, 5);
            if (!week || !accept('.')) return std::nullopt;
            const std::optional<int> day = number(0, 6);
            if (!day) return std::nullopt;
            rule.month = *month;
            rule.week = *week;
            rule.day = *day;
        } else {
            const std::optional<int> day = number(0, 365);
            if (!day) return std::nullopt;
            rule.kind = DayRule::Kind::zero_based;
            rule.day = *day;
        }
        if (accept('/')) {
            const std::optional<int32_t> time = duration(167);
            if (!time) return std::nullopt;
            rule.time = *time;
        }
        return rule;
    }

  private:
    // Holds only a view, so the text passed in must outlive the Reader.
    std::string_view text_;
    size_t pos_ = 0;
};

uint32_t be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

int64_t be64(const unsigned char* p) {
    return static_cast<int64_t>((uint64_t{be32(p)} << 32) | be32(p + 4));
}

struct TzifCounts {
    uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;

    // Gives the bytes of one data block: transition times, one type index per transition, six-byte
    // type records, abbreviation text, leap records of a time plus four bytes, and one byte per
    // isstd and isut flag. For example, time size 4, timecnt 10, typecnt 3 and charcnt 12 give 40
    // + 10 + 18 + 12 = 80.
    size_t data_size(size_t time_size) const {
        return timecnt * time_size + timecnt + typecnt * 6 + charcnt + leapcnt * (time_size + 4) + isstdcnt +
               isutcnt;
    }
};

constexpr size_t tzif_header_size = 44;

std::optional<TzifCounts> read_header(std::string_view data, char& version) {
    if (data.size() < tzif_header_size || data.substr(0, 4) != "TZif") return std::nullopt;
    // The version byte is NUL for version 1 and a digit character from version 2 on.
    version = data[4];
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + 20;
    TzifCounts counts{be32(p), be32(p + 4), be32(p + 8), be32(p + 12), be32(p + 16), be32(p + 20)};
    // Bounds that no real zone comes near keep the size arithmetic far from overflow.
    if (counts.typecnt == 0 || counts.typecnt > 256 || counts.timecnt > 100000 || counts.charcnt > 4096 ||
        counts.leapcnt > 10000 || counts.isstdcnt > counts.typecnt || counts.isutcnt > counts.typecnt) {
        return std::nullopt;
    }
    return counts;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    // One byte more than the limit is requested, so an over-size file shows up as got >
    // max_tzif_size.
    std::string data(static_cast<size_t>(max_tzif_size) + 1, '\0');
    file.read(data.data(), max_tzif_size + 1);
    const std::streamsize got = file.gcount();
    if (got <= 0 || got > max_tzif_size) return std::nullopt;
    data.resize(static_cast<size_t>(got));
    return data;
}

// Names relative to the zoneinfo folder only: no absolute paths, no way out of it.
bool safe_zone_name(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    size_t start = 0;
    // start may equal size, so a trailing '/' yields an empty last part and is rejected. Names
    // such as "a//b", "." and "Europe/../etc" fail too.
    while (start <= name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

std::shared_ptr<const Zone> load_zone(std::string_view name) {
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (safe_zone_name(name)) {
        const char* dir = std::getenv("TZDIR");
        std::string path = dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
        path += '/';
        path += name;
        if (std::optional<std::string> data = read_file(path)) {
            if (std::optional<Zone> zone = Zone::from_tzif(*data)) return std::make_shared<const Zone>(*zone);
        }
    }
    // A name that is unsafe or names no readable zone file is tried as a POSIX rule, such as
    // "CET-1CEST,M3.5.0,M10.5.0/3". A zone file wins when both would work.
    if (std::optional<PosixRule> rule = PosixRule::parse(name)) {
        return std::make_shared<const Zone>(Zone::from_rule(std::move(*rule)));
    }
    return nullptr;
}

}  // namespace

// Inverts civil_year's mapping: (1970, 1, 1) becomes year 1969 in the March-based count, with doy
// 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = floor_div(year, 400);
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::optional<PosixRule> PosixRule::parse(std::string_view text) {
    Reader reader(text);
    PosixRule rule;
    std::optional<std::string> std_name = reader.name();
    if (!std_name) return std::nullopt;
    const std::optional<int32_t> std_offset = reader.duration(24);
    if (!std_offset) return std::nullopt;
    // POSIX offsets count west of Greenwich.
    rule.standard = {-*std_offset, false, *std_name};
    if (reader.done()) return rule;

    std::optional<std::string> dst_name = reader.name();
    if (!dst_name) return std::nullopt;
    // Without an explicit offset, daylight time is one hour ahead of standard time.
    LocalType daylight{rule.standard.utoff + 3600, true, *dst_name};
    // The daylight offset is optional; a comma begins the transition dates instead.
    if (!reader.done() && reader.peek() != ',') {
        const std::optional<int32_t> dst_offset = reader.duration(24);
        if (!dst_offset) return std::nullopt;
        daylight.utoff = -*dst_offset;
    }
    rule.daylight = daylight;
    if (reader.done()) {
        // No dates given: the traditional United States rule.
        rule.start = {DayRule::Kind::month_week_day, 0, 3, 2, 7200};
        rule.end = {DayRule::Kind::month_week_day, 0, 11, 1, 7200};
        return rule;
    }
    if (!reader.accept(',')) return std::nullopt;
    std::optional<DayRule> start = reader.day_rule();
    if (!start || !reader.accept(',')) return std::nullopt;
    std::optional<DayRule> end = reader.day_rule();
    // Any text left after the end rule rejects the whole rule.
    if (!end || !reader.done()) return std::nullopt;
    rule.start = *start;
    rule.end = *end;
    return rule;
}

LocalType PosixRule::at(int64_t utc) const {
    if (!daylight) return standard;
    // The year is taken from local standard time, so near New Year the rules apply to the local
    // year, not the UTC one.
    const int64_t year = civil_year(floor_div(utc + standard.utoff, seconds_per_day));
    // The start is given in standard time, the end in daylight time.
    const int64_t start_utc = rule_day(start, year) * seconds_per_day + start.time - standard.utoff;
    // For example, CET-1CEST with an end of M10.5.0/3: 03:00 daylight time at utoff 7200 is 01:00
    // UTC.
    const int64_t end_utc = rule_day(end, year) * seconds_per_day + end.time - daylight->utoff;
    // When start precedes end, DST covers [start, end); otherwise it spans New Year and covers
    // everything outside [end, start).
    const bool in_dst = start_utc < end_utc ? (utc >= start_utc && utc < end_utc)
                                            : !(utc >= end_utc && utc < start_utc);  // southern hemisphere
    return in_dst ? *daylight : standard;
}

std::optional<Zone> Zone::from_tzif(std::string_view data) {
    char version = 0;
    std::optional<TzifCounts> counts = read_header(data, version);
    if (!counts) return std::nullopt;
    size_t time_size = 4;
    size_t offset = tzif_header_size;
    if (version >= '2') {
        // Skip the 32-bit block; the 64-bit one follows with its own header.
        offset += counts->data_size(4);
        // Clamping the offset keeps substr from throwing on a short file; the empty rest then
        // fails the header check.
        counts = read_header(data.substr(std::min(offset, data.size())), version);
        if (!counts) return std::nullopt;
        offset += tzif_header_size;
        time_size = 8;
    }
    // Checking the whole block's size here first keeps every later read through p within data.
    if (data.size() - std::min(offset, data.size()) < counts->data_size(time_size)) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + offset;
    const unsigned char* indices = p + counts->timecnt * time_size;
    const unsigned char* infos = indices + counts->timecnt;
    const auto* chars = reinterpret_cast<const char*>(infos + counts->typecnt * 6);

    Zone zone;
    for (uint32_t i = 0; i < counts->typecnt; ++i) {
        const unsigned char* info = infos + i * 6;
        // Each type record is a four-byte offset, a DST flag byte and an index into the
        // abbreviation text.
        const size_t abbrev_index = info[5];
        if (abbrev_index >= counts->charcnt) return std::nullopt;
        const char* abbrev = chars + abbrev_index;
        zone.types_.push_back({static_cast<int32_t>(be32(info)), info[4] != 0,
                               std::string(abbrev, strnlen(abbrev, counts->charcnt - abbrev_index))});
    }
    for (uint32_t i = 0; i < counts->timecnt; ++i) {
        const int64_t time = time_size == 8 ? be64(p + i * 8) : static_cast<int32_t>(be32(p + i * 4));
        if (indices[i] >= counts->typecnt) return std::nullopt;
        // Transitions must rise strictly, because at() relies on this order for its binary search.
        if (!zone.transitions_.empty() && time <= zone.transitions_.back().time) return std::nullopt;
        zone.transitions_.push_back({time, indices[i]});
    }
    if (time_size == 8) {
        // Footer "\n<POSIX TZ>\n" describes the times after the last transition.
        std::string_view footer = data.substr(offset + counts->data_size(8));
        if (footer.size() >= 2 && footer.front() == '\n') {
            footer.remove_prefix(1);
            const size_t newline = footer.find('\n');
            if (newline != std::string_view::npos && newline > 0)
                zone.rule_ = PosixRule::parse(footer.substr(0, newline));
        }
    }
    return zone;
}

Zone Zone::from_rule(PosixRule rule) {
    Zone zone;
    zone.types_.push_back(rule.standard);
    zone.rule_ = std::move(rule);
    return zone;
}

LocalType Zone::at(int64_t utc) const {
    if (transitions_.empty()) return rule_ ? rule_->at(utc) : types_.front();
    if (utc < transitions_.front().time) return types_.front();
    // After the last transition a footer rule takes over; without one, the last transition's type
    // stays in effect.
    if (utc >= transitions_.back().time && rule_) return rule_->at(utc);
    // upper_bound finds the first transition after utc. The one before it is in effect, and it
    // exists because utc is at or after the first transition.
    const auto next = std::upper_bound(transitions_.begin(), transitions_.end(), utc,
                                       [](int64_t t, const Transition& tr) { return t < tr.time; });
    return types_[std::prev(next)->type];
}

// A candidate offset counts only if at() confirms it at the resulting UTC instant, and the
// earliest such instant wins, so a repeated fall-back hour maps to its first occurrence. A skipped
// time has no match and uses the offset from a day earlier. For example, with CET/CEST, 02:30 on
// the spring day fails with 3600 and with 7200, so it becomes 01:30 UTC.
int64_t Zone::to_utc(int64_t local) const {
    // Offsets a day before and after bound every offset that can apply to this wall-clock time.
    const int32_t before = at(local - seconds_per_day).utoff;
    const int32_t candidates[] = {before, at(local).utoff, at(local + seconds_per_day).utoff};
    std::optional<int64_t> best;
    for (int32_t utoff : candidates) {
        const int64_t utc = local - utoff;
        if (at(utc).utoff == utoff && (!best || utc < *best)) best = utc;
    }
    return best ? *best : local - before;
}

std::shared_ptr<const Zone> Zone::find(std::string_view name) {
    static std::mutex mutex;  // guards cache
    static std::map<std::string, std::shared_ptr<const Zone>, std::less<>> cache;
    {
        std::lock_guard lock(mutex);
        if (auto it = cache.find(name); it != cache.end()) return it->second;
    }
    // Loading runs without the lock so a slow file read does not block other lookups; two threads
    // may both load one name, and emplace keeps the first result.
    std::shared_ptr<const Zone> zone = load_zone(name);
    std::lock_guard lock(mutex);
    // Failed loads are cached as nullptr too. Once 64 names are cached, new names are loaded again
    // on every call.
    if (cache.size() < max_cached_zones) cache.emplace(std::string(name), zone);
    return zone;
}

}  // namespace zarn::tz
