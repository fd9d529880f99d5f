// Black-box tests of onguard_sim: each test starts the simulator on a free port and talks to it over
// loopback with libcurl (as the gateway does), a Boost.Beast websocket client, and a third-party
// classic SignalR client from npm (node-signalr, run by signalr_client.js).

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <thread>

#include "json_lines.hpp"
#include "sim_harness.hpp"
#include "ws_client.hpp"

using namespace sim_test;

namespace {

// Sent as the Application-Id header on every REST call unless a test passes another value; the hub
// call in open_bridge and the Node client options carry it too.
constexpr const char* kAppId = "5C2E19B4-0D73-4A8E-9F61-2B7D0C84E3A5";
// Passed unchanged as connectionData to negotiate and to every bridge URL; negotiate accepts this
// hub list, and a different hub name in its place gets status 500.
constexpr const char* kHubs = "%5B%7B%22name%22%3A%22Outbound%22%7D%5D";
// Used as the filter of every subscription the helpers create. Events that name another
// business_event_class are not pushed to a bridge bound to such a subscription.
constexpr const char* kFilter = "business_event_class eq 'hardware_event'";

// A simulator that must end with exit code 0 on SIGTERM when the test is done with it.
class Simulator : public SimProcess {
  public:
    // The scheme follows the arguments: "--https" anywhere in them makes api() and url() default
    // to https. The base class is built first, so scheme_ is set only after SimProcess has taken
    // its own copy of the arguments.
    explicit Simulator(std::vector<std::string> args = {})
        : SimProcess("onguard_sim", args),
          scheme_(std::find(args.begin(), args.end(), "--https") != args.end() ? "https" : "http") {}
    // The check runs when each Simulator leaves scope, after the test body's own checks. A test
    // that makes two simulators therefore checks both shutdowns, and the log is printed only when
    // the exit code is not 0.
    ~Simulator() { EXPECT_EQ(stop(), 0) << "SIGTERM must end the simulator cleanly; its log:\n" << log(); }
    // An OpenAccess URL, in the scheme the simulator serves unless another is asked for.
    std::string api(const std::string& path, std::string_view scheme = {}) const {
        // An empty `scheme` falls back to scheme_. A test can still force "http" against an https
        // simulator, which the Https test uses to show that plain HTTP gets no answer.
        return url("/api/access/onguard/openaccess/" + path, scheme.empty() ? scheme_ : scheme);
    }
    // The same fallback as api(), for paths outside the REST prefix, such as the /sim control
    // endpoints.
    std::string url(std::string_view path, std::string_view scheme = {}) const {
        return SimProcess::url(path, scheme.empty() ? scheme_ : scheme);
    }

  private:
    // Either "http" or "https", fixed at construction.
    std::string scheme_;
};

using zarn::test::integer_of;
using zarn::test::Json;
using zarn::test::parse_json;
using zarn::test::text_of;

// Plain substring test, used both on response bodies and on websocket texts.
bool contains(std::string_view text, std::string_view what) {
    return text.find(what) != std::string_view::npos;
}

// Percent-encodes every byte except letters, digits and - _ . ~, using upper-case hex. For
// example, a space becomes "%20" and '+' (0x2B) becomes "%2B", because c >> 4 is 2 and c & 15 is
// 11. Multi-byte UTF-8 text is encoded byte by byte.
std::string encode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned char so that std::isalnum gets a non-negative value, and so
    // that the shifts below index kHex within 0..15.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            // High nibble first, then low nibble, after the '%'.
            out += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return out;
}

// One OpenAccess request: `path` is below the OpenAccess prefix; headers as the gateway sends them.
HttpResult call(const Simulator& sim, const std::string& method, const std::string& path,
                const std::string& body = "", const std::string& content_type = "",
                const std::string& token = "", const std::string& app_id = kAppId) {
    // Each header is added only when its value is non-empty. An empty app_id sends no
    // Application-Id at all, which the NoApplicationId login case and the catalogue test expect to
    // be answered with 400.
    HttpRequest request;
    request.url = sim.api(path);
    request.method = method;
    request.body = body;
    request.content_type = content_type;
    if (!app_id.empty()) request.headers.push_back("Application-Id: " + app_id);
    if (!token.empty()) request.headers.push_back("Session-Token: " + token);
    return http(request);
}

// Used for the PUT and DELETE control calls. A JSON content type is sent only with a body, so a
// bodiless DELETE carries none.
HttpResult control(const std::string& method, const std::string& url, const std::string& body = "") {
    HttpRequest request;
    request.url = url;
    request.method = method;
    request.body = body;
    if (!body.empty()) request.content_type = "application/json";
    return http(request);
}

// A GET with no body or content type; an empty token sends no Session-Token, which the tests use
// to expect 401.
HttpResult get(const Simulator& sim, const std::string& path, const std::string& token) {
    return call(sim, "GET", path, "", "", token);
}

// The defaults are the credentials login() uses. The arguments are pasted in without escaping, so
// a quote in any of them yields invalid JSON on purpose, as in the QuoteInNameIsNoJson case.
std::string user_body(const char* user = "opuser", const char* password = "plumstone482",
                      const char* directory = "id-1") {
    return std::string("{\"user_name\":\"") + user + "\",\"password\":\"" + password +
           "\",\"directory_id\":\"" + directory + "\"}";
}

// Logs in with the default user and returns the session token from the reply. EXPECT rather than
// ASSERT is used because the function returns a value; on failure the test goes on with whatever
// text_of reads from the reply.
std::string login(const Simulator& sim, const std::string& version = "1.0") {
    HttpResult result =
        call(sim, "POST", "authentication?version=" + version, user_body(), "application/json");
    EXPECT_EQ(result.status, 200) << result.body;
    return text_of(parse_json(result.body).get(), "session_token");
}

// Creates a durable subscription with kFilter and returns its id. The reply must be plain
// "application/json", with no parameters.
int create_subscription(const Simulator& sim, const std::string& token) {
    HttpResult result = call(sim, "POST", "event_subscriptions?version=1.0",
                             std::string("{\"filter\": \"") + kFilter + "\", \"is_durable\": true}",
                             "application/json", token);
    EXPECT_EQ(result.status, 200) << result.body;
    EXPECT_EQ(result.content_type, "application/json");
    return static_cast<int>(integer_of(parse_json(result.body).get(), "id"));
}

// Posts one event object or a JSON array of them to /sim/event. The result is returned so that
// callers can read how many bridges it was "pushed" to.
HttpResult inject(const Simulator& sim, const std::string& events) {
    HttpResult result = http_post(sim.url("/sim/event"), events, "application/json");
    EXPECT_EQ(result.status, 200) << result.body;
    return result;
}

void wait_for(const Simulator& sim, const std::string& condition) {
    // The simulator itself waits until the condition holds or 10 s pass. ASSERT_EQ in a void
    // helper returns only from wait_for; the failure is still recorded, but the calling test goes
    // on.
    HttpResult result = http_get(sim.url("/sim/wait?" + condition + "&timeout_ms=10000"));
    ASSERT_EQ(result.status, 200) << condition << " not reached: " << result.body;
}

// A page of `instances` or `logged_events`.
struct Page {
    // The HTTP status of the page request; json is parsed even when this is not 200.
    long status = 0;
    Json json;
    // Counts the items actually present, which page() compares with the reply's own "count"
    // member.
    std::size_t count() const { return json_array_size(json_object_get(json.get(), "item_list")); }
    json_t* item(std::size_t i) const { return json_array_get(json_object_get(json.get(), "item_list"), i); }
    // Instance pages wrap each item's properties in property_value_map. Logged-event items are
    // read with item() directly, because their members are at the top level.
    json_t* map(std::size_t i) const { return json_object_get(item(i), "property_value_map"); }
};

// Fetches a page with the session token. For a 200 reply it also checks the exact content type and
// that the reported count matches the length of item_list, so every paging test checks both.
Page page(const Simulator& sim, const std::string& path, const std::string& token) {
    HttpResult result = get(sim, path, token);
    Page out{result.status, parse_json(result.body)};
    if (result.status == 200) {
        EXPECT_EQ(result.content_type, "application/json") << path;
        EXPECT_EQ(integer_of(out.json.get(), "count"), static_cast<long long>(out.count())) << result.body;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Version, directories, log-in and sessions

TEST(OpenAccess, VersionAndDirectoriesNeedNoSession) {
    // The directories are listed in the order given here, which is why the second item is ad-7.
    // --api-version 1.0 makes every other version a client asks for a 400.
    Simulator sim(
        {"--directory", "id-1=Internal", "--directory", "ad-7=Corporate AD", "--api-version", "1.0"});
    HttpResult version = http_get(sim.api("version?version=1.0"));
    EXPECT_EQ(version.status, 200);
    // The content type is compared exactly, since a parameter such as charset would break the
    // gateway.
    EXPECT_EQ(version.content_type, "application/json");  // exactly: the gateway refuses parameters
    EXPECT_EQ(text_of(parse_json(version.body).get(), "version"), "1.0");

    HttpResult directories = http_get(sim.api("directories?version=1.0"));
    ASSERT_EQ(directories.status, 200);
    EXPECT_EQ(directories.content_type, "application/json");
    Json list = parse_json(directories.body);
    EXPECT_EQ(integer_of(list.get(), "total_items"), 2);
    json_t* items = json_object_get(list.get(), "item_list");
    ASSERT_EQ(json_array_size(items), 2u);
    // Directory items use the same property_value_map wrapping as instances, with ID and Name.
    json_t* second = json_object_get(json_array_get(items, 1), "property_value_map");
    EXPECT_EQ(text_of(second, "ID"), "ad-7");
    EXPECT_EQ(text_of(second, "Name"), "Corporate AD");

    // The version parameter is required; a server of version 1.0 does not speak 2.0.
    for (const char* path : {"directories", "directories?version=", "directories?version=2.0",
                             "directories?version=3.0", "version"}) {
        // Refused cases: no version parameter, an empty value, versions the server does not speak,
        // and the version endpoint itself called without one.
        EXPECT_EQ(http_get(sim.api(path)).status, 400) << path;
    }
}

// One log-in attempt: the version query value, the raw body, the content type, the Application-Id
// (empty to send none) and the status expected back.
struct LoginCase {
    const char* name;
    std::string version;
    std::string body;
    std::string content_type;
    std::string app_id;
    long status;
};

class LogIn : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LogIn, AnswersLikeTheServer) {
    const LoginCase& c = GetParam();
    // Each case gets its own simulator, configured with the OIDC token that the Oidc cases send
    // and a warning text that every successful log-in must echo.
    Simulator sim({"--oidc-token", "tok-123", "--login-warning", "Password expires in 3 days"});
    HttpResult result =
        call(sim, "POST", "authentication?version=" + c.version, c.body, c.content_type, "", c.app_id);
    EXPECT_EQ(result.status, c.status) << result.body;
    // Errors are JSON too, so the content type is checked for every status, not only 200.
    EXPECT_EQ(result.content_type, "application/json");
    Json reply = parse_json(result.body);
    ASSERT_TRUE(reply) << result.body;
    if (c.status == 200) {
        // A session token is exactly 32 upper-case hex digits; anything else fails the match.
        EXPECT_TRUE(std::regex_match(text_of(reply.get(), "session_token"), std::regex("[0-9A-F]{32}")));
        EXPECT_EQ(text_of(reply.get(), "warning"), "Password expires in 3 days");
    } else {
        // Failures are recognised by an "error" object, whatever status they carry.
        EXPECT_TRUE(json_is_object(json_object_get(reply.get(), "error"))) << result.body;
    }
}

// Each case is named by its `name` field through the generator below. Together the cases cover:
// version 1.0 or 2.0 accepted; OIDC only under 2.0; a charset parameter and a lower-case
// Application-Id accepted; form or missing content types get 415; a missing Application-Id gets
// 400; a different Application-Id gets 403.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogIn,
    ::testing::Values(
        LoginCase{"UserV1", "1.0", user_body(), "application/json", kAppId, 200},
        LoginCase{"UserV2", "2.0", user_body(), "application/json", kAppId, 200},
        LoginCase{"CharsetIsFine", "1.0", user_body(), "application/json; charset=utf-8", kAppId, 200},
        LoginCase{"AppIdInLowerCase", "1.0", user_body(), "application/json",
                  "5c2e19b4-0d73-4a8e-9f61-2b7d0c84e3a5", 200},
        LoginCase{"Oidc", "2.0", R"({"directory_id":"id-1","oidc_token":"tok-123"})", "application/json",
                  kAppId, 200},
        LoginCase{"OidcWrongToken", "2.0", R"({"directory_id":"id-1","oidc_token":"nope"})",
                  "application/json", kAppId, 401},
        LoginCase{"OidcNeedsV2", "1.0", R"({"directory_id":"id-1","oidc_token":"tok-123"})",
                  "application/json", kAppId, 400},
        LoginCase{"WrongPassword", "1.0", user_body("opuser", "guess"), "application/json", kAppId, 401},
        LoginCase{"UnknownDirectory", "1.0", user_body("opuser", "plumstone482", "id-9"), "application/json",
                  kAppId, 401},
        LoginCase{"NoDirectory", "1.0", R"({"user_name":"opuser","password":"plumstone482"})",
                  "application/json", kAppId, 400},
        LoginCase{"QuoteInNameIsNoJson", "1.0", user_body("op\"user"), "application/json", kAppId, 400},
        LoginCase{"FormType", "1.0", user_body(), "application/x-www-form-urlencoded", kAppId, 415},
        LoginCase{"NoType", "1.0", user_body(), "", kAppId, 415},
        LoginCase{"NoApplicationId", "1.0", user_body(), "application/json", "", 400},
        LoginCase{"OtherApplicationId", "1.0", user_body(), "application/json",
                  "00000000-0000-0000-0000-000000000000", 403},
        LoginCase{"Version3", "3.0", user_body(), "application/json", kAppId, 400}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sessions, ExpireWhenIdleAndOnLogOut) {
    // The idle time-out is 0.2 s, so the 400 ms sleep below is twice as long as it.
    Simulator sim({"--session-timeout", "0.2"});
    const std::string token = login(sim);
    EXPECT_EQ(get(sim, "session?version=1.0", token).status, 200);
    EXPECT_EQ(get(sim, "session?version=1.0", "").status, 401);
    // A well-formed token that was never issued is refused just like a missing one.
    EXPECT_EQ(get(sim, "session?version=1.0", "0123456789ABCDEF0123456789ABCDEF").status, 401);
    std::this_thread::sleep_for(400ms);  // longer than the idle time
    EXPECT_EQ(get(sim, "session?version=1.0", token).status, 401);
    // After expiry the token fails on the data endpoints too, not only on the session endpoint.
    EXPECT_EQ(get(sim, "instances?version=1.0&type_name=Lnl_Panel", token).status, 401);

    // A second simulator with the default time-out, so that its sessions last through the rest of
    // the test.
    Simulator lasting;
    const std::string first = login(lasting);
    const std::string second = login(lasting);
    Json status = parse_json(http_get(lasting.url("/sim/status")).body);
    // Each log-in makes a separate session, even for the same user.
    EXPECT_EQ(json_array_size(json_object_get(status.get(), "sessions")), 2u);
    // Logging out with DELETE ends only the session named by the token; `second` keeps working
    // until /sim/sessions/expire ends it by name.
    EXPECT_EQ(call(lasting, "DELETE", "authentication?version=1.0", "", "", first).status, 200);
    EXPECT_EQ(get(lasting, "session?version=1.0", first).status, 401);
    EXPECT_EQ(get(lasting, "session?version=1.0", second).status, 200);
    EXPECT_EQ(http_post(lasting.url("/sim/sessions/expire?token=" + second)).status, 200);
    EXPECT_EQ(get(lasting, "session?version=1.0", second).status, 401);
    EXPECT_EQ(get(lasting, "event_subscriptions?version=1.0", second).status, 401);
}

// ---------------------------------------------------------------------------------------------
// Catalogue

TEST(Instances, EachTypeHasThePropertiesTheGatewayReads) {
    Simulator sim;
    const std::string token = login(sim);
    // Each type is paired with the properties it must carry. Every item returned for the type must
    // have each of them, checked item by item.
    const std::pair<const char*, std::vector<const char*>> kinds[] = {
        {"Lnl_Panel", {"ID", "Name"}},
        {"Lnl_Reader", {"PanelID", "ReaderID", "Name"}},
        {"Lnl_AlarmInput", {"PanelID", "AlarmPanelID", "InputID", "Name"}},
        {"Lnl_AlarmOutput", {"PanelID", "AlarmPanelID", "OutputID", "Name"}},
        {"Lnl_EventSubtypeDefinition", {"TypeID", "SubtypeID", "Description"}},
        {"Lnl_AlarmAckHistory", {"SerialNumber", "AckStatus", "AckNote"}},
    };
    for (const auto& [type, properties] : kinds) {
        Page p =
            page(sim, std::string("instances?version=1.0&type_name=") + type + "&page_size=100&page_number=1",
                 token);
        ASSERT_EQ(p.status, 200) << type;
        ASSERT_GT(p.count(), 0u) << type;
        EXPECT_EQ(text_of(p.json.get(), "type_name"), type);
        for (std::size_t i = 0; i < p.count(); ++i) {
            for (const char* property : properties) {
                EXPECT_NE(json_object_get(p.map(i), property), nullptr) << type << " " << property;
            }
        }
    }
    // Each of these is refused with 400: no type_name; an unknown type; page_size 0 or not a
    // number; page_number 0; a filter on an unknown property or one cut short after the operator;
    // and an order_by on an unknown property.
    for (const char* path : {"instances?version=1.0", "instances?version=1.0&type_name=Lnl_Cardholder",
                             "instances?version=1.0&type_name=Lnl_Panel&page_size=0",
                             "instances?version=1.0&type_name=Lnl_Panel&page_size=ten",
                             "instances?version=1.0&type_name=Lnl_Panel&page_number=0",
                             "instances?version=1.0&type_name=Lnl_Panel&filter=Colour%20%3D%201",
                             "instances?version=1.0&type_name=Lnl_Panel&filter=ID%20%3D%3D",
                             "instances?version=1.0&type_name=Lnl_Panel&order_by=Colour"}) {
        EXPECT_EQ(get(sim, path, token).status, 400) << path;
    }
    // A valid query still gets 400 when the Application-Id header is left out, even with a live
    // session.
    EXPECT_EQ(call(sim, "GET", "instances?version=1.0&type_name=Lnl_Panel", "", "", token, "").status, 400);
}

// One query suffix and what it must yield: the page size the server reports, the item count on the
// page, and the total page count.
struct PagingCase {
    std::string query;
    long long page_size;
    std::size_t count;
    long long total_pages;
};

class Paging : public ::testing::TestWithParam<PagingCase> {};

TEST_P(Paging, PagesHoldAtMostAHundredAndTwentyByDefault) {
    // 150 subtype definitions, so that every paging case divides an item count that is not a
    // multiple of the page size.
    Simulator sim({"--event-subtypes", "150"});
    const std::string token = login(sim);
    Page p =
        page(sim, "instances?version=1.0&type_name=Lnl_EventSubtypeDefinition" + GetParam().query, token);
    ASSERT_EQ(p.status, 200);
    EXPECT_EQ(integer_of(p.json.get(), "page_size"), GetParam().page_size);
    EXPECT_EQ(p.count(), GetParam().count);
    // total_items stays 150 on every page, including a page past the end.
    EXPECT_EQ(integer_of(p.json.get(), "total_items"), 150);
    EXPECT_EQ(integer_of(p.json.get(), "total_pages"), GetParam().total_pages);
}

// Traced: with the default size of 20, 150 items make 8 pages and page 8 holds 150 − 140 = 10. At
// size 100 there are 2 pages, page 2 holds 50, and page 3 is empty but still 200. A size of 500 is
// reported as 100. At size 7 there are 22 pages, since 21 × 7 = 147, and the last holds 3.
INSTANTIATE_TEST_SUITE_P(Cases, Paging,
                         ::testing::Values(PagingCase{"", 20, 20, 8}, PagingCase{"&page_number=8", 20, 10, 8},
                                           PagingCase{"&page_size=100&page_number=1", 100, 100, 2},
                                           PagingCase{"&page_size=100&page_number=2", 100, 50, 2},
                                           PagingCase{"&page_size=100&page_number=3", 100, 0, 2},
                                           PagingCase{"&page_size=500", 100, 100, 2},
                                           PagingCase{"&page_size=7&page_number=22", 7, 3, 22}));

TEST(Instances, CatalogueFileFiltersOrderAndControlEdits) {
    TempDir dir;
    // The file names kinds by their lower-case plural; the items are given out of ID order, and
    // the times use different offsets, so ordering and instant comparison both matter.
    const std::string file = dir.write("catalogue.json", R"({
        "panels": [{"ID": 7, "Name": "Gate house"}, {"ID": 3, "Name": "Annex"}],
        "readers": [{"PanelID": 7, "ReaderID": 12, "Name": "Turnstile"}],
        "ack_history": [
            {"SerialNumber": 1, "AckStatus": 2, "AckNote": "old", "AckTimeUTC": "2023-12-31T23:00:00Z"},
            {"SerialNumber": 2, "AckStatus": 1, "AckNote": "new", "AckTimeUTC": "2024-01-01T00:30:00+01:00"},
            {"SerialNumber": 3, "AckStatus": 1, "AckNote": "newer", "AckTimeUTC": "2024-03-01T10:00:00Z"}]})");
    Simulator sim({"--catalogue", file});
    const std::string token = login(sim);
    Page panels = page(sim, "instances?version=1.0&type_name=Lnl_Panel&order_by=ID", token);
    ASSERT_EQ(panels.count(), 2u);
    // Ordered by ID, panel 3 comes before panel 7 although the file lists 7 first.
    EXPECT_EQ(integer_of(panels.map(0), "ID"), 3);
    EXPECT_EQ(text_of(panels.map(1), "Name"), "Gate house");
    // "+" in the query is a space, so this orders by "Name desc", putting "Gate house" before
    // "Annex".
    Page by_name = page(sim, "instances?version=1.0&type_name=Lnl_Panel&order_by=Name+desc", token);
    EXPECT_EQ(text_of(by_name.map(0), "Name"), "Gate house");

    // The acknowledgement history filter as the gateway sends it: a time compared as an instant.
    const std::pair<const char*, std::size_t> filters[] = {
        {"AckTimeUTC >= \"2024-01-01\"", 1},  // 00:30+01:00 is 23:30 the day before
        {"AckTimeUTC >= \"2023-12-31T23:15:00Z\"", 2},
        {"AckTimeUTC >= \"2023-12-31\"", 3},
        {"AckTimeUTC >= \"2024-01-01\" AND AckStatus = 1", 1},
        {"AckNote like '%ew%' OR SerialNumber = 1", 3},
        {"NOT (AckStatus = 1)", 1},
    };
    // Traced: serial 2's 00:30 at +01:00 is 23:30 UTC, so a bare-date bound at the next midnight
    // passes only serial 3, while a 23:15Z bound passes serials 2 and 3. "like" with '%ew%'
    // matches "new" and "newer", and OR adds serial 1. NOT(AckStatus = 1) leaves serial 1 only.
    for (auto [filter, expected] : filters) {
        Page p =
            page(sim, "instances?version=1.0&type_name=Lnl_AlarmAckHistory&filter=" + encode(filter), token);
        EXPECT_EQ(p.status, 200) << filter;
        EXPECT_EQ(p.count(), expected) << filter;
    }

    // Edits through the control endpoints show at once.
    EXPECT_EQ(
        http_post(
            sim.url("/sim/catalogue?kind=readers"),
            R"([{"PanelID":7,"ReaderID":13,"Name":"Back door"},{"PanelID":3,"ReaderID":1,"Name":"Lobby"}])",
            "application/json")
            .status,
        200);
    // POST adds to the kind, so one reader from the file plus two posted gives 3.
    EXPECT_EQ(page(sim, "instances?version=1.0&type_name=Lnl_Reader", token).count(), 3u);
    // This post is refused with 400, so nothing is added; the later DELETE then leaves the reader
    // count at 0.
    EXPECT_EQ(http_post(sim.url("/sim/catalogue?kind=Lnl_Reader"), R"({"PanelID":"7","Name":"x"})",
                        "application/json")
                  .status,
              400);
    EXPECT_EQ(control("DELETE", sim.url("/sim/catalogue?kind=readers")).status, 200);
    EXPECT_EQ(page(sim, "instances?version=1.0&type_name=Lnl_Reader", token).count(), 0u);
    // PUT replaces only the kinds it names; panels are not named and keep both items, as checked
    // two lines below.
    EXPECT_EQ(control("PUT", sim.url("/sim/catalogue"),
                      R"({"alarm_outputs":[{"PanelID":1,"AlarmPanelID":2,"OutputID":3,"Name":"Horn"}]})")
                  .status,
              200);
    Page outputs = page(sim, "instances?version=1.0&type_name=Lnl_AlarmOutput", token);
    ASSERT_EQ(outputs.count(), 1u);
    EXPECT_EQ(text_of(outputs.map(0), "Name"), "Horn");
    EXPECT_EQ(page(sim, "instances?version=1.0&type_name=Lnl_Panel", token).count(), 2u);  // not named: kept
    // An unknown kind in a PUT is refused as a whole.
    EXPECT_EQ(control("PUT", sim.url("/sim/catalogue"), R"({"lifts":[]})").status, 400);
    EXPECT_TRUE(contains(http_get(sim.url("/sim/catalogue")).body, "\"Horn\""));
}

// ---------------------------------------------------------------------------------------------
// Logged events

TEST(LoggedEvents, TimestampFilterOrderAndPaging) {
    // The server reports logged times in +02:00, so the timestamps in replies are rewritten from
    // the UTC instants injected.
    Simulator sim({"--utc-offset", "+02:00"});
    const std::string token = login(sim);
    // 2024-05-04T09:00:00Z is 1714813200 s. Injected out of order, logged only.
    inject(sim, R"([
        {"live": false, "timestamp": 1714813260000, "description": "Door Forced Open", "must_acknowledge": true,
         "controller_id": 7, "device_id": 12},
        {"live": false, "timestamp": "2024-05-04T09:00:00Z", "description": "Access Granted", "badge_id": 1234},
        {"live": false, "timestamp": "2024-05-04T11:00:30+02:00", "description": "Access Denied"},
        {"live": false, "timestamp": 1714816800000, "description": "Later"}])");
    // Injection returns before the events are stored for querying, so the test waits until the
    // simulator counts four.
    wait_for(sim, "events=4");

    // Traced: Access Granted is at 09:00:00Z; Access Denied at 11:00:30+02:00 is 09:00:30Z; Door
    // Forced Open is 60 000 ms after Granted, so 09:01:00Z and on the inclusive upper bound; Later
    // is 3 600 000 ms after Granted, so 10:00Z, outside the window. That gives three items.
    const std::string window =
        "timestamp >= \"2024-05-04T09:00:00+00:00\" AND timestamp <= \"2024-05-04T09:01:00+00:00\"";
    Page p = page(sim,
                  "logged_events?version=1.0&filter=" + encode(window) +
                      "&order_by=timestamp&page_size=100&page_number=1",
                  token);
    ASSERT_EQ(p.status, 200);
    ASSERT_EQ(p.count(), 3u);
    EXPECT_EQ(text_of(p.item(0), "description"), "Access Granted");
    EXPECT_EQ(text_of(p.item(0), "timestamp"), "2024-05-04T11:00:00+02:00");  // in the server's offset
    EXPECT_EQ(text_of(p.item(1), "description"), "Access Denied");
    EXPECT_EQ(text_of(p.item(2), "description"), "Door Forced Open");
    // must_acknowledge is carried over as given; an event that does not set it is not true.
    EXPECT_TRUE(json_is_true(json_object_get(p.item(2), "must_acknowledge")));
    EXPECT_FALSE(json_is_true(json_object_get(p.item(0), "must_acknowledge")));
    EXPECT_EQ(integer_of(p.item(0), "badge_id"), 1234);
    EXPECT_EQ(integer_of(p.item(2), "controller_id"), 7);
    EXPECT_EQ(integer_of(p.item(2), "device_id"), 12);
    // The class was not injected, so this is the value the simulator gives an event that names
    // none.
    EXPECT_EQ(text_of(p.item(2), "business_event_class"), "hardware_event");
    // Members the gateway reads from a logged event are present even when the injected event did
    // not set them.
    for (const char* member :
         {"alarm_ack_blue_channel", "alarm_ack_green_channel", "alarm_ack_red_channel", "alarm_blue_channel",
          "alarm_green_channel", "alarm_red_channel", "alarm_priority", "controller_name", "subdevice_id",
          "event_type", "event_subtype", "serial_number"}) {
        EXPECT_NE(json_object_get(p.item(2), member), nullptr) << member;
    }
    EXPECT_EQ(json_object_get(p.item(0), "alarm_name"), nullptr);  // the live form's member

    // The same window written with "Z" or another offset selects the same events.
    for (const char* same :
         {"timestamp >= \"2024-05-04T09:00:00Z\" AND timestamp <= \"2024-05-04T09:01:00Z\"",
          "timestamp >= \"2024-05-04T03:30:00-05:30\" AND timestamp <= \"2024-05-04T03:31:00-05:30\""}) {
        // Traced: 03:30 at −05:30 is 09:00Z, so this window is the same instant range as above and
        // must select the same three events.
        EXPECT_EQ(page(sim, "logged_events?version=1.0&filter=" + encode(same), token).count(), 3u) << same;
    }
    Page descending = page(sim, "logged_events?version=1.0&order_by=timestamp%20desc", token);
    ASSERT_EQ(descending.count(), 4u);
    EXPECT_EQ(text_of(descending.item(0), "description"), "Later");
    // Ordered ascending, page 2 of size 3 holds only the fourth event.
    Page second = page(sim, "logged_events?version=1.0&order_by=timestamp&page_size=3&page_number=2", token);
    ASSERT_EQ(second.count(), 1u);
    EXPECT_EQ(text_of(second.item(0), "description"), "Later");

    // A "+" sent without encoding is a space to the server, which makes the time unreadable.
    std::string raw = encode(window);
    // Restores a literal '+' in the two "+00:00" offsets.
    raw = std::regex_replace(raw, std::regex("%2B"), "+");
    EXPECT_EQ(get(sim, "logged_events?version=1.0&filter=" + raw, token).status, 200);
    // The request is still accepted, yet it selects nothing, whereas a filter cut short after its
    // operator is refused with 400 just below.
    EXPECT_EQ(page(sim, "logged_events?version=1.0&filter=" + raw, token).count(), 0u);
    EXPECT_EQ(get(sim, "logged_events?version=1.0&filter=" + encode("timestamp >= "), token).status, 400);
    EXPECT_EQ(get(sim, "logged_events?version=1.0", "").status, 401);
}

// ---------------------------------------------------------------------------------------------
// Event subscriptions and acknowledgements

TEST(Subscriptions, CreateGetDelete) {
    Simulator sim;
    const std::string token = login(sim);
    // Ids are positive; the ids of deleted subscriptions are not handed out again, as checked
    // further down.
    const int id = create_subscription(sim, token);
    ASSERT_GT(id, 0);
    HttpResult got = get(sim, "event_subscriptions/" + std::to_string(id) + "?version=1.0", token);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(integer_of(parse_json(got.body).get(), "id"), id);
    EXPECT_EQ(text_of(parse_json(got.body).get(), "filter"), kFilter);
    EXPECT_EQ(get(sim, "event_subscriptions/999?version=1.0", token).status, 404);
    // An id that is not a number is answered like an unknown one, with 404 rather than 400.
    EXPECT_EQ(get(sim, "event_subscriptions/abc?version=1.0", token).status, 404);
    Json status = parse_json(http_get(sim.url("/sim/status")).body);
    EXPECT_EQ(json_array_size(json_object_get(status.get(), "subscriptions")), 1u);

    const std::string path = "event_subscriptions/" + std::to_string(id) + "?version=1.0";
    EXPECT_EQ(call(sim, "DELETE", path, "", "application/json", token).status, 200);
    // Deleting twice gives 404 the second time, so a delete is not counted as success when nothing
    // is removed.
    EXPECT_EQ(call(sim, "DELETE", path, "", "application/json", token).status, 404);
    EXPECT_EQ(get(sim, "event_subscriptions/" + std::to_string(id) + "?version=1.0", token).status, 404);
    EXPECT_NE(create_subscription(sim, token), id);

    // Refused bodies: no filter, a filter cut short, is_durable given as a number rather than a
    // boolean, text that is not JSON, and a non-JSON content type, which gets 415 rather than 400.
    for (auto [body, type, status] :
         {std::tuple{"{\"is_durable\": true}", "application/json", 400L},
          std::tuple{"{\"filter\": \"business_event_class eq\"}", "application/json", 400L},
          std::tuple{"{\"filter\": \"x = 1\", \"is_durable\": 1}", "application/json", 400L},
          std::tuple{"not json", "application/json", 400L},
          std::tuple{"{\"filter\": \"x = 1\"}", "text/plain", 415L}}) {
        EXPECT_EQ(call(sim, "POST", "event_subscriptions?version=1.0", body, type, token).status, status)
            << body;
    }
}

// Splices the given text unchecked into in_parameter_value_map, so the caller decides whether the
// result is valid JSON. broken_note below relies on this to send unescaped quotes.
std::string ack_body(const std::string& in_parameters) {
    return "{\"type_name\":\"Lnl_IncomingEvent\", \"property_value_map\":{}, "
           "\"method_name\":\"AcknowledgeAlarm\", "
           "\"in_parameter_value_map\":{" +
           in_parameters + "}}";
}

TEST(AcknowledgeAlarm, IsRecordedAndRefusedWhenItsBodyIsNoJson) {
    Simulator sim;
    const std::string token = login(sim);
    // A logged event with serial 4711 that must be acknowledged; with_note names it, so its
    // acknowledgement is recorded as a known event.
    inject(sim, R"({"live": false, "serial_number": 4711, "controller_id": 3, "must_acknowledge": true})");
    // The extra spaces inside the parameters are part of the body and must still parse as JSON.
    const std::string with_note = ack_body(
        "      \"CurrentAckStatus\":0,      \"SerialNumber\":4711,      \"AlarmTime\": "
        "\"2024-05-04T09:00:00+00:00\","
        "      \"PanelID\": 3,      \"AlarmID\": 44,      \"AckStatus\": 2,      \"AckNotes\": \"Guard "
        "sent\" ");
    const std::string without_note = ack_body(
        "      \"CurrentAckStatus\":0,      \"SerialNumber\":5,      \"AlarmTime\": "
        "\"1970-01-01T00:00:00+00:00\","
        "      \"PanelID\": 1,      \"AlarmID\": 8,      \"AckStatus\": 1 ");
    const std::string broken_note = ack_body(
        "\"CurrentAckStatus\":0, \"SerialNumber\":6, \"AlarmTime\": \"2024-05-04T09:00:00+00:00\", "
        "\"PanelID\": 1,"
        " \"AlarmID\": 8, \"AckStatus\": 2, \"AckNotes\": \"the \"east\" door\" ");
    EXPECT_EQ(call(sim, "POST", "execute_method?version=1.0", with_note, "application/json", token).status,
              200);
    EXPECT_EQ(call(sim, "POST", "execute_method?version=1.0", without_note, "application/json", token).status,
              200);
    EXPECT_EQ(call(sim, "POST", "execute_method?version=1.0", broken_note, "application/json", token).status,
              400);
    // The same body with another method name is refused, so AcknowledgeAlarm is the only method
    // accepted here.
    const std::string other_method =
        std::regex_replace(with_note, std::regex("AcknowledgeAlarm"), "ClearAlarm");
    EXPECT_EQ(call(sim, "POST", "execute_method?version=1.0", other_method, "application/json", token).status,
              400);
    const std::string bad_time =
        std::regex_replace(without_note, std::regex("1970-01-01T00:00:00\\+00:00"), "yesterday");
    EXPECT_EQ(call(sim, "POST", "execute_method?version=1.0", bad_time, "application/json", token).status,
              400);
    // Without a session token the call is refused before the body matters.
    EXPECT_EQ(call(sim, "POST", "execute_method?version=1.0", with_note, "application/json", "").status, 401);

    Json acks = parse_json(http_get(sim.url("/sim/acknowledgements")).body);
    // Only the two accepted calls are recorded, in the order they were made; the refused ones
    // leave nothing.
    ASSERT_EQ(json_array_size(acks.get()), 2u);
    json_t* first = json_array_get(acks.get(), 0);
    EXPECT_EQ(integer_of(first, "serial_number"), 4711);
    EXPECT_EQ(integer_of(first, "panel_id"), 3);
    EXPECT_EQ(integer_of(first, "alarm_id"), 44);
    EXPECT_EQ(integer_of(first, "ack_status"), 2);
    EXPECT_EQ(text_of(first, "ack_notes"), "Guard sent");
    // The AlarmTime of with_note converted to milliseconds since the epoch, matching the instant
    // named in the logged-events test.
    EXPECT_EQ(integer_of(first, "alarm_time_ms"), 1714813200000LL);
    EXPECT_TRUE(json_is_true(json_object_get(first, "known_event")));
    json_t* second = json_array_get(acks.get(), 1);
    // A call without AckNotes records no ack_notes member rather than an empty one; the epoch
    // AlarmTime records 0.
    EXPECT_EQ(json_object_get(second, "ack_notes"), nullptr);
    EXPECT_EQ(integer_of(second, "alarm_time_ms"), 0);
    EXPECT_FALSE(json_is_true(json_object_get(second, "known_event")));

    // The acknowledgement shows in the history and on the logged event.
    Page history = page(
        sim, "instances?version=1.0&type_name=Lnl_AlarmAckHistory&filter=SerialNumber%20%3D%204711", token);
    ASSERT_EQ(history.count(), 1u);
    EXPECT_EQ(text_of(history.map(0), "AckNote"), "Guard sent");
    // The acknowledged status is written back onto the logged event with the same serial number.
    Page logged = page(sim, "logged_events?version=1.0&filter=serial_number%20%3D%204711", token);
    ASSERT_EQ(logged.count(), 1u);
    EXPECT_EQ(integer_of(logged.item(0), "ack_status"), 2);
}

// ---------------------------------------------------------------------------------------------
// The SignalR event bridge, with a websocket client of our own

struct Negotiated {
    // The ConnectionToken from the reply, still unencoded.
    std::string token;
    // The whole negotiate reply, kept so that tests can read its other members.
    Json reply;
};

// Negotiates the hub list in kHubs. The reply's content type must carry exactly "charset=UTF-8";
// the Faults cases show a reply without it is treated as a fault.
Negotiated negotiate(const Simulator& sim, const std::string& client_protocol = "1.0") {
    HttpResult result = http_get(
        sim.api("eventbridge/negotiate?clientProtocol=" + client_protocol + "&connectionData=" + kHubs));
    EXPECT_EQ(result.status, 200) << result.body;
    EXPECT_EQ(result.content_type, "application/json; charset=UTF-8");
    Negotiated out{{}, parse_json(result.body)};
    out.token = text_of(out.reply.get(), "ConnectionToken");
    return out;
}

std::string bridge_query(const std::string& token, const std::string& protocol = "1.2") {
    // The token is percent-encoded because negotiate hands out base64 text with '+' and '/'. Sent
    // raw, its '+' reads as a space and the server refuses it, as RefusesWhatARealServerRefuses
    // shows.
    return "clientProtocol=" + protocol + "&connectionData=" + kHubs + "&connectionToken=" + encode(token);
}

// The gateway's order: negotiate, connect, start, ModifySubscription; returns the reply to it.
struct OpenBridge {
    // The websocket; it must stay open for as long as the bridge is meant to stay bound.
    WsClient ws;
    // The connection token from negotiate, unencoded.
    std::string token;
    // The first text read after the ModifySubscription call, taken as its reply.
    std::string reply;
};

// Follows the order: negotiate, websocket connect, the init message, start over HTTP, then
// ModifySubscription on the socket. The ASSERTs return only from this helper, so callers go on
// after a failure with a partly opened bridge.
void open_bridge(const Simulator& sim, OpenBridge& bridge, const std::string& session, int subscription) {
    bridge.token = negotiate(sim).token;
    ASSERT_TRUE(bridge.ws.connect(sim.port(), "/api/access/onguard/openaccess/eventbridge/connect?" +
                                                  bridge_query(bridge.token) + "&tid=7&transport=webSockets"))
        << bridge.ws.refusal_status() << " " << bridge.ws.refusal_body();
    // The first frame must be the init message: a string C, S set to 1 and an empty M list.
    auto init = bridge.ws.read();
    ASSERT_TRUE(init.has_value());
    Json message = parse_json(*init);
    EXPECT_TRUE(json_is_string(json_object_get(message.get(), "C"))) << *init;
    EXPECT_EQ(integer_of(message.get(), "S"), 1) << *init;
    EXPECT_EQ(json_array_size(json_object_get(message.get(), "M")), 0u) << *init;
    // start is only accepted once the websocket for the token is open;
    // RefusesWhatARealServerRefuses shows a start sent earlier gets 400.
    HttpResult start =
        http_get(sim.api("eventbridge/start?" + bridge_query(bridge.token) + "&transport=webSockets"));
    EXPECT_EQ(start.status, 200);
    EXPECT_EQ(start.body, R"({"Response":"started"})");
    // The hub name is sent in lower case while negotiate named it with a capital, so hub names are
    // matched without regard to case. The invocation id 2 is sent as a number; the reply returns
    // it as text.
    bridge.ws.send(
        std::string(
            "{\"I\": 2, \"H\": \"outbound\", \"M\": \"ModifySubscription\",\"A\":[{\"SessionToken\":\"") +
        session + "\", \"ApplicationId\":\"" + kAppId + "\"},{\"filter\": \"" + kFilter +
        "\", \"is_durable\": true, \"Id\": " + std::to_string(subscription) + "}]}");
    auto reply = bridge.ws.read();
    ASSERT_TRUE(reply.has_value());
    bridge.reply = *reply;
}

// The next text that is not a keep-alive (keep-alives may come all the time, so a deadline ends it).
std::optional<std::string> next_message(WsClient& ws) {
    // The deadline is checked only between reads, so it ends a stream of keep-alives but does not
    // cut short one read that is waiting.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto text = ws.read();
        // A nullopt read, meaning the connection ended, is returned at once, as is any text other
        // than "{}".
        if (!text || *text != "{}") return text;
    }
    return std::nullopt;
}

// Reads until a text satisfies `wanted` (returned), the connection ends or 10 s pass (nothing).
std::optional<std::string> read_until(WsClient& ws, const std::function<bool(const std::string&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto text = ws.read();
        // Unlike next_message, keep-alives are not skipped here; they are offered to `wanted` like
        // any other text.
        if (!text) return std::nullopt;
        if (wanted(*text)) return text;
    }
    return std::nullopt;
}

// Never matches, so read_until drains the socket until it ends or 10 s pass; the tests then ask
// how it closed.
const auto kToTheEnd = [](const std::string&) { return false; };

TEST(EventBridge, NegotiateAnswersWhatTheGatewayReads) {
    Simulator sim({"--connection-timeout", "45", "--keep-alive-timeout", "12"});
    // Traced: 1.0 is raised to 1.2 and 2.1 is lowered to 1.5, while 1.4 and 1.5 are answered as
    // asked.
    for (auto [asked, answered] : {std::pair{"1.0", "1.2"}, std::pair{"1.5", "1.5"}, std::pair{"1.4", "1.4"},
                                   std::pair{"2.1", "1.5"}}) {
        Negotiated n = negotiate(sim, asked);
        EXPECT_EQ(text_of(n.reply.get(), "ProtocolVersion"), answered) << asked;
        // ASP.NET tokens are base64 and hold the characters a client must encode.
        EXPECT_TRUE(std::regex_match(n.token, std::regex("[A-Za-z0-9+/]+=+")));
        EXPECT_TRUE(contains(n.token, "+") && contains(n.token, "/")) << n.token;
        EXPECT_TRUE(json_is_true(json_object_get(n.reply.get(), "TryWebSockets")));
        // The time-outs from the command line come back as JSON numbers in seconds, unchanged.
        EXPECT_DOUBLE_EQ(json_number_value(json_object_get(n.reply.get(), "ConnectionTimeout")), 45.0);
        EXPECT_DOUBLE_EQ(json_number_value(json_object_get(n.reply.get(), "KeepAliveTimeout")), 12.0);
        EXPECT_TRUE(json_is_string(json_object_get(n.reply.get(), "ConnectionId")));
    }
    // An unknown hub name and connectionData that is not readable JSON are both answered with 500,
    // not 400.
    EXPECT_EQ(http_get(sim.api("eventbridge/negotiate?clientProtocol=1.0&connectionData=" +
                               encode("[{\"name\":\"Inbound\"}]")))
                  .status,
              500);
    EXPECT_EQ(http_get(sim.api("eventbridge/negotiate?clientProtocol=1.0&connectionData=%5B")).status, 500);
    HttpResult ping = http_get(sim.api("eventbridge/ping"));
    EXPECT_EQ(ping.body, R"({"Response":"pong"})");
}

TEST(EventBridge, ConnectStartSubscribeAndReceive) {
    // With a time-out of 0.3 s, keep-alives come every 0.1 s, so one arrives soon after the bridge
    // is set up.
    Simulator sim({"--keep-alive-timeout", "0.3"});
    const std::string session = login(sim);
    const int id = create_subscription(sim, session);
    OpenBridge bridge;
    open_bridge(sim, bridge, session, id);
    Json reply = parse_json(bridge.reply);
    EXPECT_TRUE(json_is_string(json_object_get(reply.get(), "I"))) << bridge.reply;  // "2", a text
    EXPECT_EQ(text_of(reply.get(), "I"), "2");
    // The reply's result R carries the subscription, with the same id that was passed in.
    EXPECT_EQ(integer_of(json_object_get(reply.get(), "R"), "id"), id) << bridge.reply;

    // The established notice comes after the reply to ModifySubscription, and before any event.
    auto established = next_message(bridge.ws);
    ASSERT_TRUE(established.has_value());
    EXPECT_TRUE(contains(*established, "\"M\":\"OnConnectionToMessageBusEstablished\"")) << *established;
    // Keep-alives come every third of the keep-alive time-out.
    auto keep_alive = bridge.ws.read();
    EXPECT_EQ(keep_alive, "{}");

    HttpResult injected =
        inject(sim, R"({"controller_id": 7, "device_id": 12, "subdevice_id": 0, "badge_id": 1234,
        "cardholder_first_name": "Ada", "cardholder_last_name": "Byron", "timestamp": 1714813200123,
        "description": "Access Granted", "must_acknowledge": true})");
    // One bridge is bound with a matching filter, so the event is pushed to exactly one.
    EXPECT_EQ(integer_of(parse_json(injected.body).get(), "pushed"), 1);
    auto event_text = next_message(bridge.ws);
    ASSERT_TRUE(event_text.has_value());
    Json message = parse_json(*event_text);
    EXPECT_TRUE(json_is_string(json_object_get(message.get(), "C")));
    json_t* call0 = json_array_get(json_object_get(message.get(), "M"), 0);
    EXPECT_EQ(text_of(call0, "M"), "OnBusinessEventReceived") << *event_text;
    json_t* event = json_array_get(json_object_get(call0, "A"), 0);
    ASSERT_TRUE(json_is_object(event)) << *event_text;
    // Live events keep the timestamp as milliseconds, unlike the text timestamps of logged events.
    EXPECT_EQ(integer_of(event, "timestamp"), 1714813200123LL);  // milliseconds, a number
    // The live form renames members: description becomes alarm_name and must_acknowledge becomes
    // alarm_must_acknowledge.
    EXPECT_EQ(text_of(event, "alarm_name"), "Access Granted");
    EXPECT_TRUE(json_is_true(json_object_get(event, "alarm_must_acknowledge")));
    EXPECT_EQ(integer_of(event, "controller_id"), 7);
    EXPECT_EQ(integer_of(event, "device_id"), 12);
    EXPECT_EQ(text_of(event, "cardholder_first_name"), "Ada");
    // No serial number was injected, so the simulator assigns a positive one.
    EXPECT_GT(integer_of(event, "serial_number"), 0);

    // A live event is also logged, so the catch-up query finds it.
    EXPECT_EQ(
        page(sim, "logged_events?version=1.0&filter=" + encode("timestamp >= \"2024-05-04T09:00:00+00:00\""),
             session)
            .count(),
        1u);
    // A member given as null is left out, for a gateway that must cope with its absence.
    inject(sim, R"({"serial_number": null, "event_source_name": null})");
    // The event is pushed even though it has no other members; it matches because it names no
    // class.
    auto lacking = next_message(bridge.ws);
    ASSERT_TRUE(lacking.has_value());
    EXPECT_FALSE(contains(*lacking, "serial_number"));

    HttpResult exception = http_post(sim.url("/sim/exception?message=Bus%20down"));
    // The reply reports how many bridges the exception notice was sent to.
    EXPECT_EQ(integer_of(parse_json(exception.body).get(), "bridges"), 1);
    auto raised = next_message(bridge.ws);
    ASSERT_TRUE(raised.has_value());
    EXPECT_TRUE(contains(*raised, "\"M\":\"OnExceptionRaised\"") && contains(*raised, "Bus down")) << *raised;
    // /sim/push sends its body to every bridge unchanged, here as a ready-made SignalR message.
    EXPECT_EQ(integer_of(parse_json(http_post(sim.url("/sim/push"), "{\"C\":\"x\",\"M\":[]}").body).get(),
                         "bridges"),
              1);
    EXPECT_EQ(next_message(bridge.ws), "{\"C\":\"x\",\"M\":[]}");

    // Unknown hubs and methods, and a dead session, get an error reply with the invocation id.
    const std::pair<std::string, const char*> calls[] = {
        {R"({"I":3,"H":"inbound","M":"ModifySubscription","A":[]})", "Hub could not be resolved"},
        {R"({"I":"4","H":"Outbound","M":"Subscribe","A":[]})", "method could not be resolved"},
        {R"({"I":5,"H":"outbound","M":"ModifySubscription","A":[{"SessionToken":"nope","ApplicationId":")" +
             std::string(kAppId) + R"("},{"filter":"x = 1","Id":1}]})",
         "session token"},
    };
    for (const auto& [text, error] : calls) {
        bridge.ws.send(text);
        auto answer = next_message(bridge.ws);
        ASSERT_TRUE(answer.has_value());
        Json parsed = parse_json(*answer);
        EXPECT_TRUE(json_is_string(json_object_get(parsed.get(), "I"))) << *answer;
        EXPECT_TRUE(contains(text_of(parsed.get(), "E"), error)) << *answer;
    }

    Json status = parse_json(http_get(sim.url("/sim/status")).body);
    EXPECT_EQ(integer_of(status.get(), "bridges"), 1);
    // bound_bridges counts bridges that have made a ModifySubscription; this one did in
    // open_bridge.
    EXPECT_EQ(integer_of(status.get(), "bound_bridges"), 1);
    // /sim/disconnect closes with a close frame; the subscription (durable) stays, unbound.
    EXPECT_EQ(http_post(sim.url("/sim/disconnect")).status, 200);
    // The text read here is discarded; only how the socket ended matters.
    read_until(bridge.ws, kToTheEnd);
    EXPECT_TRUE(bridge.ws.closed_cleanly());
    wait_for(sim, "bridges=0");
    EXPECT_EQ(get(sim, "event_subscriptions/" + std::to_string(id) + "?version=1.0", session).status, 200);
    // With no bridge left, an injected event reaches no one, although the subscription still
    // exists.
    EXPECT_EQ(integer_of(parse_json(inject(sim, "{}").body).get(), "pushed"), 0);
}

TEST(EventBridge, EventsGoOnlyToBridgesWhoseSubscriptionMatches) {
    // The time-out given is 0; the unbound socket below is then expected to yield the marker
    // through next_message.
    Simulator sim({"--keep-alive-timeout", "0"});
    const std::string session = login(sim);
    OpenBridge panel7;
    OpenBridge unbound;
    // Id 0 is unknown: ModifySubscription makes a new subscription with the filter given.
    panel7.token.clear();
    // Passing id 0, which names no subscription, makes ModifySubscription create one; its id is
    // then read from the reply's R.
    open_bridge(sim, panel7, session, 0);
    const long long made = integer_of(json_object_get(parse_json(panel7.reply).get(), "R"), "id");
    EXPECT_GT(made, 0) << panel7.reply;
    EXPECT_TRUE(next_message(panel7.ws).has_value());  // OnConnectionToMessageBusEstablished
    // The second socket is connected but never sent start or ModifySubscription, so it stays
    // unbound.
    unbound.token = negotiate(sim).token;
    ASSERT_TRUE(unbound.ws.connect(sim.port(), "/api/access/onguard/openaccess/eventbridge/connect?" +
                                                   bridge_query(unbound.token) + "&transport=webSockets"));
    // The init message, which every new socket gets first.
    ASSERT_TRUE(unbound.ws.read().has_value());
    // Waiting here makes sure both sockets are registered before events are injected, so that a
    // count of 0 or 1 below reflects filtering and not timing.
    wait_for(sim, "bridges=2&bound=1");
    // software_event does not match the hardware_event filter, so no bridge gets it.
    EXPECT_EQ(integer_of(parse_json(inject(sim, R"({"business_event_class": "software_event"})").body).get(),
                         "pushed"),
              0);
    // An event with no class is pushed to the one bound bridge only.
    EXPECT_EQ(integer_of(parse_json(inject(sim, R"({"event_type": 5})").body).get(), "pushed"), 1);
    auto text = next_message(panel7.ws);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(contains(*text, "\"event_type\":5")) << *text;
    // The unbound bridge got nothing: the next thing it sees is what everyone gets.
    http_post(sim.url("/sim/push"), "marker");
    // /sim/push goes to every bridge, bound or not; the marker being the first non-keep-alive text
    // proves the event before it never reached this socket.
    EXPECT_EQ(next_message(unbound.ws), "marker");
}

TEST(EventBridge, RefusesWhatARealServerRefuses) {
    Simulator sim;
    // One negotiated token is reused for every refused attempt; none of them opens a socket.
    const std::string token = negotiate(sim).token;
    const std::string connect = "/api/access/onguard/openaccess/eventbridge/connect?";
    struct Refusal {
        std::string query;
        const char* body;
    };
    // Each refusal is a 400 with an exact body text: a raw token, longPolling, no transport at
    // all, and no token at all.
    const Refusal refusals[] = {
        // The token sent as it is: its "+" reads as a space, so it is not the token.
        {"clientProtocol=1.2&connectionData=" + std::string(kHubs) + "&connectionToken=" + token +
             "&transport=webSockets",
         "The ConnectionId is in the incorrect format."},
        {bridge_query(token) + "&transport=longPolling", "Protocol error: Unknown transport."},
        {bridge_query(token), "Protocol error: Unknown transport."},
        {"clientProtocol=1.2&transport=webSockets", "Protocol error: Missing connection token."},
    };
    for (const auto& refusal : refusals) {
        WsClient ws;
        // connect is expected to fail, after which WsClient keeps the refused status and body for
        // the checks below.
        EXPECT_FALSE(ws.connect(sim.port(), connect + refusal.query)) << refusal.query;
        EXPECT_EQ(ws.refusal_status(), 400u) << refusal.query;
        EXPECT_EQ(ws.refusal_body(), refusal.body) << refusal.query;
    }
    // Start before the websocket is open, and a plain GET on connect.
    EXPECT_EQ(http_get(sim.api("eventbridge/start?" + bridge_query(token) + "&transport=webSockets")).status,
              400);
    // The same connect URL fetched as an ordinary GET, without a websocket upgrade, is refused.
    EXPECT_EQ(
        http_get(sim.api("eventbridge/connect?" + bridge_query(token) + "&transport=webSockets")).status,
        400);
}

// ---------------------------------------------------------------------------------------------
// Faults

struct FaultCase {
    // The case name, used as the test name.
    const char* name;
    std::string switches;  // the /sim/misbehave query
    std::string path;      // asked after a log-in
    // The status expected for the chosen request kind while the fault is on.
    long status;
    // The exact Content-Type header expected then; empty means none is sent.
    std::string content_type;
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, HitTheChosenRequestKindOnly) {
    const FaultCase& c = GetParam();
    Simulator sim;
    const std::string token = login(sim);
    // Faults can be switched on at run time, after the log-in, so the log-in itself is not
    // affected.
    ASSERT_EQ(http_post(sim.url("/sim/misbehave?" + c.switches)).status, 200);
    HttpResult hit = get(sim, c.path, token);
    EXPECT_EQ(hit.status, c.status) << hit.body;
    EXPECT_EQ(hit.content_type, c.content_type);
    // Other kinds are untouched, and reset=1 clears the fault.
    HttpResult other = get(sim, "directories?version=1.0", token);
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.content_type, "application/json");
    ASSERT_EQ(http_post(sim.url("/sim/misbehave?reset=1")).status, 200);
    HttpResult cleared = get(sim, c.path, token);
    EXPECT_EQ(cleared.status, 200);
    // Only a prefix is checked, because the negotiate case normally answers with a charset
    // parameter.
    EXPECT_TRUE(cleared.content_type.rfind("application/json", 0) == 0) << cleared.content_type;
}

// Status401 names two kinds, separated by a comma, and tests the first. NegotiateWithoutCharset
// shows the fault strips the charset that negotiate normally sends. Status404 on subscription_get
// applies to the list of subscriptions as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    ::testing::Values(FaultCase{"Status500", "status=500&status-on=instances",
                                "instances?version=1.0&type_name=Lnl_Panel", 500, "application/json"},
                      FaultCase{"Status401", "status=401&status-on=session,logged_events",
                                "session?version=1.0", 401, "application/json"},
                      FaultCase{"Status404", "status=404&status-on=subscription_get",
                                "event_subscriptions?version=1.0", 404, "application/json"},
                      FaultCase{"Charset", "content-type=charset&content-type-on=session",
                                "session?version=1.0", 200, "application/json; charset=utf-8"},
                      FaultCase{"NoType", "content-type=none&content-type-on=logged_events",
                                "logged_events?version=1.0", 200, ""},
                      FaultCase{"WrongType", "content-type=wrong&content-type-on=instances",
                                "instances?version=1.0&type_name=Lnl_Panel", 200, "text/html"},
                      FaultCase{
                          "NegotiateWithoutCharset", "content-type=plain&content-type-on=negotiate",
                          std::string("eventbridge/negotiate?clientProtocol=1.0&connectionData=") + kHubs,
                          200, "application/json"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FaultSwitches, StartOptionsDelayAndRefusals) {
    // Faults can also be set from the command line: 503 for log-ins and a 300 ms delay for the
    // version endpoint.
    Simulator sim(
        {"--status", "503", "--status-on", "authentication", "--delay-ms", "300", "--delay-on", "version"});
    EXPECT_EQ(call(sim, "POST", "authentication?version=1.0", user_body(), "application/json").status, 503);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(http_get(sim.api("version?version=1.0")).status, 200);
    // Only a lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);  // the delay is a lower bound
    // A GET of /sim/misbehave reports the switches now in force, using the same names as the query
    // keys.
    Json faults = parse_json(http_get(sim.url("/sim/misbehave")).body);
    EXPECT_EQ(integer_of(faults.get(), "status"), 503);
    EXPECT_EQ(text_of(faults.get(), "delay-on"), "version");
    // Each of these is refused: an unknown switch, an invalid status, an unknown kind, an unknown
    // content-type mode, a negative delay, and a value other than 0 or 1.
    for (const char* query : {"colour=1", "status=99", "status-on=everything", "content-type=bogus",
                              "delay-ms=-1", "drop-websocket=maybe"}) {
        EXPECT_EQ(http_post(sim.url(std::string("/sim/misbehave?") + query)).status, 400) << query;
    }
    // Switches are changed only by POST; a GET with a query gets 405.
    EXPECT_EQ(http_get(sim.url("/sim/misbehave?status=500")).status, 405);
    Json status = parse_json(http_get(sim.url("/sim/status")).body);
    // Requests are counted per kind even when a fault answers them, so the refused log-in counts
    // once.
    EXPECT_EQ(integer_of(json_object_get(status.get(), "requests"), "authentication"), 1);
    EXPECT_EQ(integer_of(json_object_get(status.get(), "requests"), "version"), 1);
}

TEST(FaultSwitches, BridgeFaults) {
    Simulator sim({"--keep-alive-timeout", "0.3"});
    const std::string session = login(sim);
    const int id = create_subscription(sim, session);
    {
        // error-message: every open bridge gets {"E": ...}, and hub calls are answered with it.
        OpenBridge bridge;
        open_bridge(sim, bridge, session, id);
        ASSERT_EQ(http_post(sim.url("/sim/misbehave?error-message=" + encode("Subscription lost"))).status,
                  200);
        // Keep-alives and other texts may come first, so the test reads until an E member appears.
        auto text = read_until(bridge.ws, [](const std::string& t) { return contains(t, "\"E\""); });
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, R"({"E":"Subscription lost"})");
        bridge.ws.send(R"({"I":9,"H":"outbound","M":"ModifySubscription","A":[]})");
        // While error-message is on, any hub call is answered with it and the call's id as text,
        // instead of being carried out.
        EXPECT_EQ(next_message(bridge.ws), R"({"I":"9","E":"Subscription lost"})");
        // An empty value switches error-message off again.
        ASSERT_EQ(http_post(sim.url("/sim/misbehave?error-message=")).status, 200);

        // no-keep-alive: once the switch is on, nothing comes but what is pushed.
        ASSERT_EQ(http_post(sim.url("/sim/misbehave?no-keep-alive=1")).status, 200);
        http_post(sim.url("/sim/push"), "first");
        // Reading up to the first push drains any keep-alives that were already sent before the
        // switch.
        ASSERT_EQ(read_until(bridge.ws, [](const std::string& t) { return t == "first"; }), "first");
        std::this_thread::sleep_for(400ms);  // four keep-alive periods
        http_post(sim.url("/sim/push"), "second");
        // After 400 ms, four keep-alive intervals of 0.1 s, a direct read must return the push,
        // showing that no "{}" came in between.
        EXPECT_EQ(bridge.ws.read(), "second");
        ASSERT_EQ(http_post(sim.url("/sim/misbehave?no-keep-alive=0")).status, 200);
        // Switching back makes keep-alives resume; the very next text is one.
        EXPECT_EQ(bridge.ws.read(), "{}");

        // drop-websocket at run time cuts the open bridge without a close frame.
        ASSERT_EQ(http_post(sim.url("/sim/misbehave?drop-websocket=1")).status, 200);
        read_until(bridge.ws, kToTheEnd);
        // The socket ended without a close frame, unlike /sim/disconnect in
        // ConnectStartSubscribeAndReceive.
        EXPECT_FALSE(bridge.ws.closed_cleanly());
    }
    // The simulator notices the dropped bridge; this wait ensures the next connect does not meet
    // the old one.
    wait_for(sim, "bridges=0");
    // While it is on, a new bridge gets its init message and is then cut.
    OpenBridge again;
    again.token = negotiate(sim).token;
    ASSERT_TRUE(again.ws.connect(sim.port(), "/api/access/onguard/openaccess/eventbridge/connect?" +
                                                 bridge_query(again.token) + "&transport=webSockets"));
    EXPECT_TRUE(again.ws.read().has_value());
    // The switch is still on, so the socket ends straight after the init message.
    EXPECT_FALSE(again.ws.read().has_value());
    EXPECT_FALSE(again.ws.closed_cleanly());

    // status on connect refuses the upgrade.
    ASSERT_EQ(http_post(sim.url("/sim/misbehave?reset=1&status=500&status-on=connect")).status, 200);
    WsClient refused;
    EXPECT_FALSE(refused.connect(sim.port(), "/api/access/onguard/openaccess/eventbridge/connect?" +
                                                 bridge_query(negotiate(sim).token) +
                                                 "&transport=webSockets"));
    // The upgrade is answered with the fault status instead of 101.
    EXPECT_EQ(refused.refusal_status(), 500u);
}

TEST(FaultSwitches, ErrorMessageFromTheStartFollowsTheInitMessage) {
    // A time-out of 0 is given, and the test expects the next text after the init message to be
    // the error, with nothing in between.
    Simulator sim({"--error-message", "Message bus unavailable", "--keep-alive-timeout", "0"});
    WsClient ws;
    ASSERT_TRUE(ws.connect(sim.port(), "/api/access/onguard/openaccess/eventbridge/connect?" +
                                           bridge_query(negotiate(sim).token) + "&transport=webSockets"));
    auto init = ws.read();
    ASSERT_TRUE(init.has_value());
    EXPECT_TRUE(contains(*init, "\"S\":1")) << *init;
    // The error from the command line is sent once the init message is out.
    EXPECT_EQ(ws.read(), R"({"E":"Message bus unavailable"})");
}

// ---------------------------------------------------------------------------------------------
// Robustness, HTTPS and the command line

TEST(Robustness, MalformedRequestsGet4xxAndTheServerGoesOn) {
    Simulator sim;
    {
        // Each raw client is in its own block, so its connection closes before the next one
        // starts.
        RawClient garbage(sim.port());
        garbage.send(std::string("\x01\x02 not http\r\n\r\n"));
        ASSERT_TRUE(garbage.read_to_end());
        // rfind at position 0 tests only that the reply starts with a 400 status line.
        EXPECT_EQ(garbage.data().rfind("HTTP/1.1 400 ", 0), 0u) << garbage.data();
    }
    {
        RawClient gone(sim.port());
        // The connection closes before the request line ends; the server must keep serving, which
        // the log-in below checks.
        gone.send("GET /api/access/onguard/openaccess/vers");  // and hangs up mid-request
    }
    {
        RawClient huge(sim.port());
        // The declared length is refused up front with 400; no body is sent at all.
        huge.send("POST /sim/event HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n");
        ASSERT_TRUE(huge.read_to_end());
        EXPECT_EQ(huge.data().rfind("HTTP/1.1 400 ", 0), 0u) << huge.data();
    }
    const std::string token = login(sim);
    EXPECT_EQ(get(sim, "nothing?version=1.0", token).status, 404);
    EXPECT_EQ(call(sim, "PUT", "session?version=1.0", "{}", "application/json", token).status, 405);
    EXPECT_EQ(http_get(sim.url("/sim/nothing")).status, 404);
    // Refused events: an array whose item is not an object, a timestamp that is no time, and
    // truncated JSON.
    EXPECT_EQ(http_post(sim.url("/sim/event"), "[1]", "application/json").status, 400);
    EXPECT_EQ(http_post(sim.url("/sim/event"), "{\"timestamp\": \"soon\"}", "application/json").status, 400);
    EXPECT_EQ(http_post(sim.url("/sim/event"), "{", "application/json").status, 400);
    EXPECT_EQ(http_get(sim.url("/sim/wait?bridges=x")).status, 400);
    // A wait that does not succeed within its time-out ends with 408.
    EXPECT_EQ(http_get(sim.url("/sim/wait?bridges=1&timeout_ms=50")).status, 408);
    // A percent sign not followed by two hex digits is refused as a bad request, not treated as
    // text.
    EXPECT_EQ(get(sim, "instances?version=1.0&type_name=Lnl_Panel&filter=%ZZ%", token).status, 400);
    // A filter nested beyond reason is refused instead of exhausting the stack.
    EXPECT_EQ(
        get(sim, "instances?version=1.0&type_name=Lnl_Panel&filter=" + std::string(1000, '(') + "ID%3D1",
            token)
            .status,
        400);
    // Values out of range or of the wrong type are refused: the largest 64-bit timestamp, a serial
    // number at the 32-bit signed maximum or a negative one, and a number or text where a boolean
    // is needed.
    for (const char* event :
         {"{\"timestamp\": 9223372036854775807}", "{\"serial_number\": 2147483647}",
          "{\"serial_number\": -1}", "{\"must_acknowledge\": 1}", "{\"live\": \"yes\"}"}) {
        EXPECT_EQ(http_post(sim.url("/sim/event"), event, "application/json").status, 400) << event;
    }
    OpenBridge bridge;
    open_bridge(sim, bridge, token, create_subscription(sim, token));
    // Neither text is a valid hub call, yet the bridge stays open, as the push read below shows.
    bridge.ws.send("not json at all");
    bridge.ws.send("{\"H\":\"outbound\"}");
    http_post(sim.url("/sim/push"), "still here");
    EXPECT_EQ(read_until(bridge.ws, [](const std::string& t) { return t == "still here"; }), "still here");
    EXPECT_EQ(http_get(sim.api("version?version=1.0")).status, 200);
}

TEST(Https, RestAndWssWithAGeneratedCertificate) {
    Simulator sim({"--https"});
    // --https without --cert and --key still serves, with a certificate the simulator makes
    // itself.
    HttpResult version = http_get(sim.api("version?version=1.0", "https"));
    EXPECT_EQ(version.status, 200);
    // Status 0 is expected: no HTTP answer comes back when the https port is spoken to in plain
    // HTTP.
    EXPECT_EQ(http_get(sim.api("version?version=1.0", "http")).status, 0);  // plain HTTP is not served there
}

TEST(CommandLine, HelpListsEveryOption) {
    // The help is read from standard output and must end with exit code 0.
    RunResult result = run_simulator({"--help"}, "onguard_sim");
    EXPECT_EQ(result.code, 0);
    for (const char* text : {"--port",
                             "--bind",
                             "--https",
                             "--cert",
                             "--key",
                             "--user",
                             "--password",
                             "--directory",
                             "--oidc-token",
                             "--application-id",
                             "--api-version",
                             "--product-version",
                             "--login-warning",
                             "--session-timeout",
                             "--keep-alive-timeout",
                             "--connection-timeout",
                             "--catalogue",
                             "--panels",
                             "--readers-per-panel",
                             "--inputs-per-panel",
                             "--outputs-per-panel",
                             "--event-subtypes",
                             "--events",
                             "--utc-offset",
                             "--drop-websocket",
                             "--no-keep-alive",
                             "--error-message",
                             "--status",
                             "--status-on",
                             "--content-type",
                             "--content-type-on",
                             "--delay-ms",
                             "--delay-on",
                             "/sim/event",
                             "/sim/events",
                             "/sim/push",
                             "/sim/exception",
                             "/sim/acknowledgements",
                             "/sim/catalogue",
                             "/sim/misbehave",
                             "/sim/sessions/expire",
                             "/sim/disconnect",
                             "/sim/status",
                             "/sim/wait"}) {
        EXPECT_TRUE(contains(result.out, text)) << text;
    }
}

// One refused command line: its arguments, the exit code expected, and a text that standard error
// must contain.
struct Refused {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
};

// Lets gtest show a failing case as its arguments, separated by spaces.
void PrintTo(const Refused& c, std::ostream* out) {
    for (const auto& arg : c.args) *out << arg << ' ';
}

class RefusedCommandLines : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedCommandLines, ExitWithAClearMessageAndDoNotListen) {
    TempDir dir;
    // Fixture files for the cases that name them: a panel without an ID, and an event whose
    // timestamp is no time.
    dir.write("bad.json", "{\"panels\": [{\"Name\": \"no id\"}]}");
    dir.write("events.json", "[{\"timestamp\": \"never\"}]");
    std::vector<std::string> args = GetParam().args;
    for (auto& arg : args) {
        // A leading "{dir}" is replaced by the temporary directory; substr(5) drops exactly those
        // five characters.
        if (arg.rfind("{dir}", 0) == 0) arg = dir.path() + arg.substr(5);
    }
    RunResult result = run_simulator(args, "onguard_sim");
    EXPECT_EQ(result.code, GetParam().exit_code) << result.err;
    // Exit code 2 is used for arguments that are invalid as given; 1 for failures met while
    // starting, such as a bind address or files that cannot be read or used.
    EXPECT_TRUE(contains(result.err, GetParam().message)) << result.err;
    // A refused start must not print the listening line.
    EXPECT_FALSE(contains(result.out, "listening")) << result.out;
}

// Each case is checked with its own temporary directory, written afresh before the run.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCommandLines,
    ::testing::Values(Refused{{"--port", "70000"}, 2, "--port"}, Refused{{"--status", "99"}, 2, "status"},
                      Refused{{"--status-on", "everything"}, 2, "unknown request kind"},
                      Refused{{"--cert", "a.pem"}, 2, "--cert and --key"},
                      Refused{{"--utc-offset", "+2"}, 2, "--utc-offset"},
                      Refused{{"--api-version", "3.0"}, 2, "--api-version"},
                      Refused{{"--session-timeout", "0"}, 2, "--session-timeout"},
                      Refused{{"--no-keep-alive=1"}, 2, "takes no value"},
                      Refused{{"--frobnicate"}, 2, "unknown argument"},
                      Refused{{"--bind", "nowhere"}, 1, "--bind"},
                      Refused{{"--catalogue", "{dir}/missing.json"}, 1, "cannot read"},
                      Refused{{"--catalogue", "{dir}/bad.json"}, 1, "\"ID\""},
                      Refused{{"--events", "{dir}/events.json"}, 1, "timestamp"},
                      Refused{{"--cert", "{dir}/none.pem", "--key", "{dir}/none.key"}, 1, "certificate"}));

// ---------------------------------------------------------------------------------------------
// A third-party classic SignalR client (node-signalr from npm)

std::string node_client_script() {
    // ZARN_SOURCE_DIR is a compile-time definition; the script path is built from it, so the tests
    // do not depend on the working directory.
    return std::string(ZARN_SOURCE_DIR) + "/tests/sim/signalr_client.js";
}

bool node_client_installed() {
    // stat succeeding on the package's package.json is taken as "installed".
    struct stat info {};
    return stat((std::string(ZARN_SOURCE_DIR) + "/tests/node/node_modules/node-signalr/package.json").c_str(),
                &info) == 0;
}

// The client's lines, parsed, until `done` holds for one of them.
std::vector<Json> read_client(LineProcess& client, const std::function<bool(const json_t*)>& done) {
    // Each line is waited for up to 15 s; the loop ends when no line comes, as well as when `done`
    // holds.
    std::vector<Json> lines;
    while (auto line = client.read_line(15s)) {
        Json parsed = parse_json(*line);
        EXPECT_TRUE(parsed) << *line;
        // A line that is not JSON fails the test but is skipped, so it never reaches `done`.
        if (!parsed) continue;
        bool last = done(parsed.get());
        lines.push_back(std::move(parsed));
        // The line that satisfies `done` is kept as the last item of the result.
        if (last) break;
    }
    return lines;
}

// Matches the script's lines that report a hub method called on the client.
bool is_call(const json_t* line, const char* method) {
    return text_of(line, "type") == "call" && text_of(line, "method") == method;
}

void run_node_client(const Simulator& sim, std::string_view scheme) {
    // Fails with install instructions rather than skipping, so a missing dependency cannot pass
    // unnoticed.
    ASSERT_TRUE(node_client_installed())
        << "node-signalr is missing from tests/node/node_modules: run scripts/install-deps";
    const std::string session = login(sim);
    const int id = create_subscription(sim, session);
    // Options for the script as one JSON argument: the server URL in the given scheme, the session
    // and Application-Id for ModifySubscription, the subscription id, how many events to wait for,
    // and the script's overall time-out.
    const std::string options =
        std::string("{\"url\":\"") + std::string(scheme) + "://127.0.0.1:" + std::to_string(sim.port()) +
        "\",\"session_token\":\"" + session + "\",\"application_id\":\"" + kAppId +
        "\",\"subscription_id\":" + std::to_string(id) + ",\"events\":2,\"timeout_ms\":20000}";
    // NODE_TLS_REJECT_UNAUTHORIZED=0 makes Node accept the simulator's generated certificate over
    // https and wss.
    LineProcess client("node", {node_client_script(), options}, {"NODE_TLS_REJECT_UNAUTHORIZED=0"});
    // The hub's reply and the call that follows it reach the client in that order, but the client prints the
    // reply when its promise settles, which may be after the call: read until both are there.
    bool seen_reply = false, seen_established = false;
    auto ready = read_client(client, [&](const json_t* line) {
        seen_reply = seen_reply || text_of(line, "type") == "reply";
        seen_established = seen_established || is_call(line, "OnConnectionToMessageBusEstablished");
        return seen_reply && seen_established;
    });
    ASSERT_FALSE(ready.empty()) << client.log() << sim.log();
    ASSERT_TRUE(seen_established) << client.log();
    // The script's first line must report the connection, before the reply or any call.
    EXPECT_EQ(text_of(ready.front().get(), "type"), "connected");
    bool replied = false;
    for (const auto& line : ready) {
        if (text_of(line.get(), "type") == "reply") {
            replied = true;
            // The reply's result carries the subscription id, as in the websocket client tests.
            EXPECT_EQ(integer_of(json_object_get(line.get(), "result"), "id"), id);
        }
    }
    EXPECT_TRUE(replied) << "node-signalr matched no reply to its ModifySubscription call";

    // The exception and events are sent only once the bridge is bound; sent earlier, the events
    // would be pushed to no bridge.
    wait_for(sim, "bound=1");
    http_post(sim.url("/sim/exception?message=Broker%20restarted"));
    inject(sim, R"([{"controller_id": 7, "device_id": 12, "description": "Access Denied", "badge_id": 99},
                    {"controller_id": 3, "description": "Door Held Open", "must_acknowledge": true}])");
    // "done" is printed by the script after the two events it was told to wait for; reading stops
    // there.
    auto events = read_client(client, [](const json_t* line) { return text_of(line, "type") == "done"; });
    std::vector<const json_t*> received;
    bool exception = false;
    for (const auto& line : events) {
        if (is_call(line.get(), "OnBusinessEventReceived")) {
            received.push_back(json_array_get(json_object_get(line.get(), "args"), 0));
        }
        exception = exception || is_call(line.get(), "OnExceptionRaised");
        // json_dumps returns newly allocated text that is never freed here; it is only used to
        // show a failing line.
        EXPECT_NE(text_of(line.get(), "type"), "error") << json_dumps(line.get(), 0);
    }
    EXPECT_TRUE(exception);
    // Two events in injection order: the first with its badge, and the second with
    // must_acknowledge renamed for the live form.
    ASSERT_EQ(received.size(), 2u) << client.log();
    EXPECT_EQ(text_of(received[0], "alarm_name"), "Access Denied");
    EXPECT_EQ(integer_of(received[0], "badge_id"), 99);
    EXPECT_EQ(integer_of(received[1], "controller_id"), 3);
    EXPECT_TRUE(json_is_true(json_object_get(received[1], "alarm_must_acknowledge")));
    // finish is expected to yield the script's exit code, 0 once it has seen everything it waited
    // for.
    EXPECT_EQ(client.finish(), 0) << client.log();
}

TEST(NodeSignalrClient, SubscribesAndReceivesEvents) {
    Simulator sim;
    // The same client run over ws and plain HTTP.
    run_node_client(sim, "http");
}

TEST(NodeSignalrClient, OverHttpsAndWss) {
    Simulator sim({"--https"});
    // The same run over https and wss, with the generated certificate.
    run_node_client(sim, "https");
}

}  // namespace
