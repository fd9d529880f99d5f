#include "timestamps.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace onguard_sim {

namespace {

// Reads exactly `width` decimal digits.
bool digits(std::string_view text, std::size_t at, std::size_t width, int& value) {
    if (at + width > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(int year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int days_in_month(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<UtcOffset> parse_offset(std::string_view text) {
    if (text == "Z") return UtcOffset{0, true};
    int hours = 0;
    int minutes = 0;
    if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':' ||
        !digits(text, 1, 2, hours) || !digits(text, 4, 2, minutes) || hours > 14 || minutes > 59) {
        return std::nullopt;
    }
    int total = hours * 60 + minutes;
    return UtcOffset{text[0] == '-' ? -total : total, false};
}

std::optional<std::int64_t> parse_timestamp_ms(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    std::size_t at = 10;
    std::int64_t millis = 0;
    if (at < text.size() && text[at] == 'T') {
        if (!digits(text, at + 1, 2, hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, minute)) {
            return std::nullopt;
        }
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (!digits(text, at + 1, 2, second)) return std::nullopt;
            at += 3;
            if (at < text.size() && text[at] == '.') {
                ++at;
                std::size_t start = at;
                int scale = 100;
                while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                    millis += (text[at] - '0') * scale;
                    scale /= 10;
                    ++at;
                }
                if (at == start) return std::nullopt;
            }
        }
        if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    }
    int offset_minutes = 0;
    if (at < text.size()) {
        auto offset = parse_offset(text.substr(at));
        if (!offset) return std::nullopt;
        offset_minutes = offset->minutes;
    }
    std::int64_t seconds =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second - static_cast<std::int64_t>(offset_minutes) * 60;
    return seconds * 1000 + millis;
}

std::string format_timestamp(std::int64_t seconds, UtcOffset offset, int ms) {
    time_t local = static_cast<time_t>(seconds + static_cast<std::int64_t>(offset.minutes) * 60);
    tm parts{};
    gmtime_r(&local, &parts);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    std::string out = text;
    if (offset.fractional) {
        std::snprintf(text, sizeof text, ".%03d", ms);
        out += text;
    }
    if (offset.utc_as_z && offset.minutes == 0) return out + "Z";
    int minutes = offset.minutes < 0 ? -offset.minutes : offset.minutes;
    std::snprintf(text, sizeof text, "%c%02d:%02d", offset.minutes < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return out + text;
}

namespace {
// Set once at start, before any thread of the server runs.
std::int64_t clock_offset_ms = 0;
}  // namespace

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           clock_offset_ms;
}

void set_clock_offset_ms(std::int64_t offset) {
    clock_offset_ms = offset;
}

std::string http_date(std::int64_t seconds) {
    const time_t when = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&when, &parts);
    char text[48];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

}  // namespace onguard_sim
