#include "lenel_logged.hpp"

#include <ctime>

#include "lenel_catalogue.hpp"
#include "lenel_translation.hpp"
#include "zarn/logger.h"

namespace lenel {

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian); a day past the month's end carries over.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// `n` decimal digits at `pos`, or -1.
int digits(std::string_view text, size_t pos, size_t n) {
    if (pos + n > text.size()) return -1;
    int value = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The offset east of UTC in seconds of the text after the seconds (fraction already skipped), or nothing.
std::optional<int64_t> zone_offset(std::string_view zone) {
    if (zone.empty() || zone == "Z" || zone == "z") return 0;
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    const int sign = zone[0] == '-' ? -1 : 1;
    const int hours = digits(zone, 1, 2);
    int minutes = 0;
    if (zone.size() == 6 && zone[3] == ':')
        minutes = digits(zone, 4, 2);
    else if (zone.size() == 5)
        minutes = digits(zone, 3, 2);
    else if (zone.size() != 3)
        return std::nullopt;
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
    return sign * (int64_t{hours} * 3600 + int64_t{minutes} * 60);
}

void log_item(const char* text) {
    zarn_log(LOG_ERROR, "%s", text);
}

}  // namespace

std::optional<int64_t> parse_logged_timestamp(std::string_view text, TimestampError* why) {
    auto refuse = [&](TimestampError e) -> std::optional<int64_t> {
        if (why) *why = e;
        return std::nullopt;
    };
    if (why) *why = TimestampError::none;
    if (text.size() < 19) return refuse(TimestampError::malformed);
    const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60)
        return refuse(TimestampError::malformed);
    size_t pos = 19;
    if (pos < text.size() && text[pos] == '.') {
        const size_t first = ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == first) return refuse(TimestampError::malformed);
    }
    const auto offset = zone_offset(text.substr(pos));
    if (!offset) return refuse(TimestampError::malformed);
    const int64_t local =
        ((days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 24 + hour) * 60 +
         minute) *
            60 +
        second;
    const int64_t instant = local - *offset;
    if (!event_time_in_range(instant)) return refuse(TimestampError::out_of_range);
    return instant;
}

std::string utc_text(int64_t seconds) {
    const time_t when = static_cast<time_t>(seconds);
    struct tm tm {};
    char text[64] = "";
    if (gmtime_r(&when, &tm)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

std::string logged_events_url(const GatewaySettings& s, int64_t start, int64_t end) {
    // OnGuard may log fractions of a second: the window ends before the next whole second, not at `end`
    // itself, or an event at end.250 (a live event that only moved the time) would fall between the live
    // and the logged reads.
    const std::string filter =
        "timestamp >= \"" + utc_text(start) + "+00:00\" AND timestamp < \"" + utc_text(end + 1) + "+00:00\"";
    return s.scheme + "://" + s.host + ":" + s.port +
           "/api/access/onguard/openaccess/logged_events?version=" +
           zarn::common::url_encoded(s.proto_version) + "&filter=" + zarn::common::url_encoded(filter) +
           "&order_by=timestamp";
}

long handle_logged_events_page(lenel_gateway_state& state, const Reply& reply) {
    auto page = read_page(reply, "Could not get previous events. Response code: %ld");
    if (!page) {
        zarn_log(LOG_ERROR, "%s\n", page.error.c_str());
        return -1;
    }
    const Page& p = *page.value;
    for (size_t i = 0; i < p.count; ++i) {
        const zarn_json* item = zarn_json_array_get(p.items, i);
        if (!is_object(item)) {
            log_item("Failed to parse list of events\n");
            continue;
        }
        OnGuardEvent record;
        record.alarm_name = member_text(item, "description");
        if (!record.alarm_name) {
            log_item("Failed to parse description of event\n");
            continue;
        }
        const char* stamp = member_text(item, "timestamp");
        if (!stamp) {
            log_item("Failed to parse timestamp of event\n");
            continue;
        }
        TimestampError why = TimestampError::none;
        auto when = parse_logged_timestamp(stamp, &why);
        if (!when) {
            if (why == TimestampError::out_of_range)
                zarn_log(LOG_ERROR, "Time of event out of range: '%s'\n", stamp);
            else
                zarn_log(LOG_ERROR, "Wrong timestamp of event: '%s'\n", stamp);
            continue;
        }
        record.time = *when;
        const zarn_json* must_ack = member(item, "must_acknowledge");
        if (!must_ack) {
            log_item("Failed to parse must_acknowledge of event\n");
            continue;
        }
        record.must_acknowledge = zarn_json_is_true(must_ack) ? 1 : 0;
        if (parse_event(item, state, record) == -1) log_item("Failed to parse event\n");
    }
    return static_cast<long>(p.count);
}

int get_logged_events(lenel_gateway_state& state, const FetchFn& fetch) {
    const GatewaySettings& s = state.settings;
    std::optional<std::string> token;
    {
        std::lock_guard lock(state.session_mutex);
        token = state.session_token;
    }
    if (s.proto_version.empty() || s.scheme.empty() || s.host.empty() || s.port.empty() || !token) {
        zarn_log(LOG_ERROR, "Session token/Version/Scheme/Host/Port is invalid\n");
        return -1;
    }
    const std::string fixed_url = logged_events_url(s, state.window.saved_time, state.window.catchup_end);
    PageSequence pages;
    for (;;) {
        if (state.stopping()) return 0;
        const std::string url = fixed_url + page_query(pages.number());
        zarn_debug(10, "Request: '%s'\n", url.c_str());
        auto reply = fetch(url);
        if (!reply) {
            zarn_log(LOG_ERROR, "CURL error: %s\n", reply.error.c_str());
            return -1;
        }
        zarn_debug(10, "Response: %ld: '%s'\n", reply.value->status, reply.value->body.c_str());
        const long count = handle_logged_events_page(state, *reply.value);
        if (count < 0) return -1;
        std::string error;
        switch (pages.after(static_cast<size_t>(count), reply.value->body, error)) {
            case PageSequence::Next::fetch:
                break;
            case PageSequence::Next::done:
                state.window.catchup_fetched = true;
                return 0;
            case PageSequence::Next::failed:
                zarn_log(LOG_ERROR, "%s\n", error.c_str());
                return -1;
        }
    }
}

}  // namespace lenel
