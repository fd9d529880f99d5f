// Catch-up: logged timestamps with their offsets (also run under a zone far from UTC), the window's URL, and
// pages of logged events translated like live ones.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>

#include "lenel_clock.hpp"
#include "lenel_logged.hpp"
#include "lenel_test_support.hpp"

using namespace lenel;
using lenel_test::LogCapture;

namespace {

constexpr char kDevices[] = R"({"007/012/000":["cam-a"]})";
constexpr char kEvents[] = R"({"004/013":{"type":"ALERT"}})";
constexpr int64_t kNoon = 1714824000;  // 2024-05-04T12:00:00Z

TEST(LenelLoggedTime, Offsets) {
    const struct {
        const char* text;
        int64_t expected;
    } cases[] = {
        {"2024-05-04T12:00:00", kNoon},
        {"2024-05-04T12:00:00Z", kNoon},
        {"2024-05-04T12:00:00+00:00", kNoon},
        {"2024-05-04T14:00:00+02:00", kNoon},
        {"2024-05-04T06:30:00-05:30", kNoon},
        {"2024-05-04T12:00:00.123Z", kNoon},
        {"2024-05-04T12:00:00.1234567", kNoon},
        {"2024-05-04T14:00:00.5+02:00", kNoon},
        {"2024-05-04T14:00:00+0200", kNoon},
        {"2024-05-04T14:00:00+02", kNoon},
        {"2024-05-04T17:45:00+05:45", kNoon},
        {"2024-05-05T01:00:00+13:00", kNoon},
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T01:00:00+01:00", 0},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2024-02-30T00:00:00Z", 1709251200},  // a day past the month's end carries over, as mktime does
    };
    for (const auto& c : cases) {
        TimestampError why = TimestampError::malformed;
        auto t = parse_logged_timestamp(c.text, &why);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(*t, c.expected) << c.text;
        EXPECT_EQ(why, TimestampError::none);
    }
}

TEST(LenelLoggedTime, Refusals) {
    const struct {
        std::string text;
        TimestampError why;
    } cases[] = {
        {"", TimestampError::malformed},
        {"2024-05-04T12:00:0", TimestampError::malformed},  // 18 characters
        {"2024-05-04", TimestampError::malformed},
        {"2024-05-04 12:00:00", TimestampError::malformed},
        {"2024-13-04T12:00:00", TimestampError::malformed},
        {"2024-05-04T24:00:00", TimestampError::malformed},
        {"2024-05-04T12:60:00", TimestampError::malformed},
        {"2024-05-04T12:00:00.", TimestampError::malformed},
        {"2024-05-04T12:00:00+", TimestampError::malformed},
        {"2024-05-04T12:00:00+2:00", TimestampError::malformed},
        {"2024-05-04T12:00:00+02:0", TimestampError::malformed},
        {"2024-05-04T12:00:00+02:00junk", TimestampError::malformed},
        {"2024-05-04T12:00:00Zjunk", TimestampError::malformed},
        {"2024-05-04T12:00:00 ", TimestampError::malformed},
        {"2024-05-04T12:00:00+24:00", TimestampError::malformed},
        {"+024-05-04T12:00:00", TimestampError::malformed},
        {std::string("2024-05-04T12:00:00\0+02:00", 25), TimestampError::malformed},
        {"1969-12-31T23:59:59Z", TimestampError::out_of_range},
        {"1970-01-01T00:00:00+00:01", TimestampError::out_of_range},
        {"9999-12-31T23:59:59-00:01", TimestampError::out_of_range},
        {"0000-01-01T00:00:00Z", TimestampError::out_of_range},
    };
    for (const auto& c : cases) {
        TimestampError why = TimestampError::none;
        EXPECT_FALSE(parse_logged_timestamp(c.text, &why)) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
    // Nothing past the text's end is read: a view cut inside a longer buffer ends where it says.
    const std::string buffer = "2024-05-04T14:00:00+02:00";
    EXPECT_EQ(parse_logged_timestamp(std::string_view(buffer).substr(0, 19)), kNoon + 7200);
    EXPECT_FALSE(parse_logged_timestamp(std::string_view(buffer).substr(0, 18)));
}

TEST(LenelLoggedTime, IndependentOfTheProcessZone) {
    // Whatever TZ the test runs under (ctest also runs it under America/St_Johns), and after a change here.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    for (const char* zone : {"UTC", "Asia/Kathmandu", "America/St_Johns"}) {
        setenv("TZ", zone, 1);
        tzset();
        EXPECT_EQ(parse_logged_timestamp("2024-05-04T06:30:00-05:30"), kNoon) << zone;
        EXPECT_EQ(utc_text(kNoon), "2024-05-04T12:00:00") << zone;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(LenelLogged, WindowUrl) {
    GatewaySettings s;
    s.scheme = "https";
    s.host = "onguard";
    s.port = "8443";
    s.proto_version = "1.0";
    EXPECT_EQ(logged_events_url(s, kNoon, kNoon + 1),
              "https://onguard:8443/api/access/onguard/openaccess/"
              "logged_events?version=1.0&filter=timestamp%20%3E%3D%20"
              "%222024-05-04T12%3A00%3A00%2B00%3A00%22%20AND%20timestamp%20%3C%20%222024-05-04T12%3A00%"
              "3A02%2B00%3A00%"
              "22&order_by=timestamp");
}

std::string logged_event(const std::string& stamp, int serial, const std::string& extra = "") {
    std::string text =
        R"({"alarm_ack_blue_channel":0,"alarm_ack_green_channel":0,"alarm_ack_red_channel":0,)"
        R"("alarm_blue_channel":0,"alarm_green_channel":0,"alarm_red_channel":0,"alarm_priority":1,)"
        R"("controller_name":"Panel 7","controller_id":7,"device_id":12,"subdevice_id":0,)"
        R"("event_type":4,"event_subtype":13,"description":"Door Forced Open",)"
        R"("must_acknowledge":false,"serial_number":)" +
        std::to_string(serial) + R"(,"timestamp":")" + stamp + "\"";
    if (!extra.empty()) text += "," + extra;
    return text + "}";
}

Reply page_reply(const std::vector<std::string>& items, int count = -1) {
    std::string body = "{\"count\":" + std::to_string(count < 0 ? static_cast<int>(items.size()) : count) +
                       ",\"item_list\":[";
    for (size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
    return Reply{200, "application/json", body + "]}"};
}

TEST(LenelLogged, PageTranslatesEveryReadableEvent) {
    auto state = lenel_test::make_state(kDevices, kEvents);
    LogCapture log;
    lenel_test::captured_pushes().clear();
    const Reply reply = page_reply({
        logged_event("2024-05-04T14:00:00+02:00", 1),
        logged_event("2024-05-04T12:00:00", 2, R"("description":5)"),
        logged_event("bad", 3),
        logged_event("1960-01-01T00:00:00Z", 4),
        logged_event("2024-05-04T12:00:00Z", 5, R"("must_acknowledge":null)"),
        R"("not an object")",
        logged_event("2024-05-04T06:30:01.250-05:30", 6),
        logged_event("2024-05-04T12:00:02Z", 7, R"("serial_number":null,"controller_name":null)"),
    });
    EXPECT_EQ(handle_logged_events_page(*state, reply), 8);
    for (const char* line :
         {"Failed to parse description of event\n", "Wrong timestamp of event: 'bad'\n",
          "Time of event out of range: '1960-01-01T00:00:00Z'\n", "Failed to parse list of events\n",
          "Failed to parse controller_name of event\n", "Failed to parse event\n"})
        EXPECT_TRUE(log.logged(line)) << line;
    auto& pushes = lenel_test::captured_pushes();
    ASSERT_EQ(pushes.size(), 3u);
    EXPECT_EQ(lenel_test::classifier_value(pushes[0].get(), "TIMESTAMP"), std::to_string(kNoon));
    EXPECT_EQ(lenel_test::classifier_value(pushes[0].get(), "ACK-REQUIRE"), "0");
    EXPECT_EQ(lenel_test::classifier_value(pushes[1].get(), "SERIAL-NUMBER"),
              "5");  // null must_acknowledge is false
    EXPECT_EQ(lenel_test::classifier_value(pushes[2].get(), "TIMESTAMP"), std::to_string(kNoon + 1));
}

TEST(LenelLogged, LiveAndLoggedCopiesShareTheContext) {
    auto state = lenel_test::make_state(kDevices, kEvents);
    LogCapture log;
    lenel_test::captured_pushes().clear();
    for (const char* stamp : {"2024-05-04T14:00:00+02:00", "2024-05-04T06:30:00-05:30",
                              "2024-05-04T12:00:00Z", "2024-05-04T12:00:00.999"})
        EXPECT_EQ(handle_logged_events_page(*state, page_reply({logged_event(stamp, 9)})), 1);
    auto& pushes = lenel_test::captured_pushes();
    ASSERT_EQ(pushes.size(), 4u);
    for (const auto& p : pushes)
        EXPECT_STREQ(member_text(p.get(), "context"), member_text(pushes[0].get(), "context"));
}

TEST(LenelLogged, PageFailures) {
    const struct {
        Reply reply;
        const char* line;
    } cases[] = {
        {Reply{500, "application/json", "{}"}, "Could not get previous events. Response code: 500"},
        {Reply{200, std::nullopt, "{}"}, "Unsupported content type of response: none"},
        {Reply{200, "application/json; charset=utf-8", "{}"},
         "Unsupported content type of response: 'application/json; charset=utf-8'"},
        {Reply{200, "application/json", "<html>"}, "Cannot process request: '<html>'. It's not a json."},
        {Reply{200, "application/json", R"({"item_list":[]})"}, "The count wasn't received"},
        {Reply{200, "application/json", R"({"count":0})"}, "Failed to get list of instances"},
        {Reply{200, "application/json", R"({"count":3,"item_list":[{},{}]})"},
         "Wrong count of instances in JSON"},
        {Reply{200, "application/json", R"({"count":-1,"item_list":[]})"},
         "Wrong count of instances in JSON"},
    };
    for (const auto& c : cases) {
        auto state = lenel_test::make_state(kDevices, kEvents);
        LogCapture log;
        EXPECT_EQ(handle_logged_events_page(*state, c.reply), -1) << c.line;
        EXPECT_TRUE(log.logged(c.line)) << c.line;
    }
}

// A server's pages of logged events, numbered from 1, and the URLs asked for.
struct LoggedServer {
    std::vector<Reply> pages;
    std::vector<std::string> urls;
    std::function<void(size_t)> after_page;  // called after serving page n (1-based)
    FetchFn fetch() {
        return [this](const std::string& url) {
            urls.push_back(url);
            const size_t n = urls.size();
            if (after_page) after_page(n);
            if (n > pages.size()) return Result<Reply>::fail("Timeout was reached");
            return Result<Reply>::ok(pages[n - 1]);
        };
    }
};

std::vector<std::string> events_from(int first, int n) {
    std::vector<std::string> events;
    for (int i = 0; i < n; ++i) events.push_back(logged_event(utc_text(kNoon + first + i) + "Z", first + i));
    return events;
}

std::unique_ptr<lenel_gateway_state> catchup_state() {
    auto state = lenel_test::make_state(kDevices, kEvents);
    state->settings.scheme = "http";
    state->settings.host = "127.0.0.1";
    state->settings.port = "8080";
    state->settings.proto_version = "1.0";
    state->session_token = "S-1";
    state->window.saved_time = kNoon;
    state->window.catchup_end = kNoon + 300;
    state->window.last_event_time = kNoon + 301;
    return state;
}

TEST(LenelCatchUp, EveryPageOfTheWindow) {
    auto state = catchup_state();
    LogCapture log;
    lenel_test::captured_pushes().clear();
    LoggedServer server;
    server.pages = {page_reply(events_from(0, 100)), page_reply(events_from(100, 100)),
                    page_reply(events_from(200, 50))};
    EXPECT_EQ(get_logged_events(*state, server.fetch()), 0);
    EXPECT_EQ(lenel_test::captured_pushes().size(), 250u);
    EXPECT_TRUE(state->window.catchup_fetched);
    EXPECT_EQ(state->window.time_to_save(), kNoon + 301);
    ASSERT_EQ(server.urls.size(), 3u);
    const std::string fixed = logged_events_url(state->settings, kNoon, kNoon + 300);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(server.urls[i], fixed + "&page_size=100&page_number=" + std::to_string(i + 1));
    EXPECT_EQ(lenel_test::classifier_value(lenel_test::captured_pushes()[249].get(), "SERIAL-NUMBER"), "249");

    // Exactly 100 events: a second page is asked for and its emptiness ends the window.
    auto exact = catchup_state();
    LoggedServer hundred;
    hundred.pages = {page_reply(events_from(0, 100)), page_reply({})};
    EXPECT_EQ(get_logged_events(*exact, hundred.fetch()), 0);
    EXPECT_EQ(hundred.urls.size(), 2u);
    EXPECT_TRUE(exact->window.catchup_fetched);
}

TEST(LenelCatchUp, IncompleteWindowsKeepTheSavedTime) {
    const struct {
        const char* name;
        std::vector<Reply> pages;
        bool stop_after_first;
        bool no_token;
        int result;
        const char* line;
    } cases[] = {
        {"transfer",
         {page_reply(events_from(0, 100))},
         false,
         false,
         -1,
         "CURL error: Timeout was reached\n"},
        {"repeat",
         {page_reply(events_from(0, 100)), page_reply(events_from(0, 100))},
         false,
         false,
         -1,
         "Page 2 repeats the previous page\n"},
        {"status",
         {Reply{401, "application/json", "{}"}},
         false,
         false,
         -1,
         "Could not get previous events. Response code: 401\n"},
        {"stopped",
         {page_reply(events_from(0, 100)), page_reply(events_from(100, 10))},
         true,
         false,
         0,
         nullptr},
        {"no session", {}, false, true, -1, "Session token/Version/Scheme/Host/Port is invalid\n"},
    };
    for (const auto& c : cases) {
        auto state = catchup_state();
        if (c.no_token) state->session_token.reset();
        LogCapture log;
        LoggedServer server;
        server.pages = c.pages;
        if (c.stop_after_first)
            server.after_page = [&](size_t n) {
                if (n == 1) state->request_stop();
            };
        EXPECT_EQ(get_logged_events(*state, server.fetch()), c.result) << c.name;
        if (c.line) {
            EXPECT_TRUE(log.logged(c.line)) << c.name;
        }
        EXPECT_FALSE(state->window.catchup_fetched) << c.name;
        EXPECT_EQ(state->window.time_to_save(), kNoon) << c.name;
        if (c.stop_after_first) {
            EXPECT_EQ(server.urls.size(), 1u);
        }
    }
}

}  // namespace

namespace {

// OnGuard's clock as its Date headers tell it: the three HTTP date forms, and the time moved on by the steady
// clock since the reply (whole seconds, rounded down).
TEST(LenelServerClock, DatesAndTheTimeSince) {
    const struct {
        const char* text;
        std::optional<int64_t> seconds;
    } dates[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& d : dates) EXPECT_EQ(parse_http_date(d.text), d.seconds) << (d.text ? d.text : "(null)");

    using std::chrono::milliseconds;
    const SteadyClock::time_point t0{};
    const struct {
        milliseconds since;
        int64_t time;
    } moves[] = {
        {milliseconds(0), 1000},     {milliseconds(999), 1000}, {milliseconds(1000), 1001},
        {milliseconds(61500), 1061}, {milliseconds(-1), 999},   {milliseconds(-1000), 999},
        {milliseconds(-1001), 998},
    };
    for (const auto& m : moves) EXPECT_EQ(server_time_at(1000, t0, t0 + m.since), m.time) << m.since.count();

    ServerClock clock;
    EXPECT_FALSE(clock.at(t0)) << "no dated reply yet";
    clock.note(1000, t0);
    clock.note(5000, t0 + milliseconds(500));  // the newest reply counts
    EXPECT_EQ(clock.at(t0 + milliseconds(2600)), 5002);
}

}  // namespace
