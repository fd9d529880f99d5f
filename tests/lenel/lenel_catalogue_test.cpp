// Paged listings and the probe's texts: devices, event categories, acknowledgement history, version,
// directories, and the log-in body and replies.
#include <gtest/gtest.h>

#include "lenel_catalogue.hpp"
#include "lenel_devices.hpp"
#include "lenel_rest.hpp"
#include "lenel_test_support.hpp"

using namespace lenel;
using lenel_test::LogCapture;

namespace {

// Builds a 200 JSON reply whose count is passed separately from the items, so callers control
// both.
Reply page_of(const std::string& items_text, int count) {
    return Reply{200, "application/json",
                 "{\"count\":" + std::to_string(count) + ",\"item_list\":[" + items_text + "]}"};
}

// Wraps properties in a property_value_map, as the listings expect; type_name is a placeholder.
std::string map_item(const std::string& properties) {
    return "{\"type_name\":\"x\",\"property_value_map\":{" + properties + "}}";
}

// The status template is filled in only for a non-200 reply; a failure becomes a test failure and
// an empty Page.
Page must_read(const Reply& reply) {
    auto page = read_page(reply, "Could not get devices by name information. Response code: %ld");
    EXPECT_TRUE(page) << page.error;
    return page ? std::move(*page.value) : Page{};
}

// Each id is three fields, each padded to three digits: panel readers give PanelID/ReaderID/000,
// while alarm inputs and outputs give PanelID/AlarmPanelID/InputID or OutputID. Panels use
// ID/000/000, and 1234 is wider than three digits, so it prints as 1234.
TEST(LenelCatalogue, DeviceKinds) {
    const struct {
        const char* kind;
        std::string item;
        const char* element;
    } cases[] = {
        {lnl_panel_device, map_item(R"("ID":7,"Name":"Main")"), R"({"id":"007/000/000","name":"Main"})"},
        {lnl_reader_device, map_item(R"("PanelID":7,"ReaderID":12,"Name":"Door")"),
         R"({"id":"007/012/000","name":"Door"})"},
        {lnl_alarm_input_device, map_item(R"("PanelID":7,"AlarmPanelID":2,"InputID":3,"Name":"In")"),
         R"({"id":"007/002/003","name":"In"})"},
        {lnl_alarm_output_device, map_item(R"("PanelID":7,"AlarmPanelID":2,"OutputID":4,"Name":"Out")"),
         R"({"id":"007/002/004","name":"Out"})"},
        {lnl_panel_device, map_item(R"("ID":1234,"Name":"Q\"uote\\")"),
         R"({"id":"1234/000/000","name":"Q\"uote\\"})"},
    };
    for (const auto& c : cases) {
        ArrayText out;
        std::string error;
        Page page = must_read(page_of(c.item, 1));
        ASSERT_TRUE(add_device_items(c.kind, page, out, error)) << error;
        // The text must match exactly and must also parse as JSON, which shows that names are
        // escaped.
        EXPECT_EQ(out.close(), std::string("[") + c.element + "]");
        EXPECT_TRUE(lenel_test::parse(out.close())) << out.close();
    }
}

// The first two cases fail before any field is read and log no kind line. The rest fail on the
// first missing or mistyped field, in the order the messages show: IDs come before the name, and a
// null Name fails just as a missing one does.
TEST(LenelCatalogue, DeviceFailures) {
    const struct {
        const char* kind;
        std::string item;
        const char* error;
        bool kind_line;  // "Failed to parse '<kind>' devices" logged
    } cases[] = {
        {"Lnl_Panel", "5", "Failed to parse Lnl_Panel object", false},
        {"Lnl_Panel", R"({"x":1})", "Failed to parse property value map for Lnl_Panel", false},
        {"Lnl_Panel", map_item(R"("Name":"a")"), "Failed to parse Lnl_Panel ID", true},
        {"Lnl_Panel", map_item(R"("ID":1)"), "Failed to parse Lnl_Panel name", true},
        {"Lnl_Reader", map_item(R"("ReaderID":1,"Name":"a")"), "Failed to parse Lnl_Reader PanelID", true},
        {"Lnl_Reader", map_item(R"("PanelID":1,"Name":"a")"), "Failed to parse Lnl_Reader ReaderID", true},
        {"Lnl_AlarmInput", map_item(R"("PanelID":1,"InputID":1,"Name":"a")"),
         "Failed to parse Lnl_AlarmInput AlarmPanelID", true},
        {"Lnl_AlarmInput", map_item(R"("PanelID":1,"AlarmPanelID":1,"Name":"a")"),
         "Failed to parse Lnl_AlarmInput InputID", true},
        {"Lnl_AlarmOutput", map_item(R"("PanelID":1,"AlarmPanelID":1,"Name":"a")"),
         "Failed to parse Lnl_AlarmOutput OutputID", true},
        {"Lnl_AlarmOutput", map_item(R"("PanelID":1,"AlarmPanelID":1,"OutputID":1,"Name":null)"),
         "Failed to parse Lnl_AlarmOutput name", true},
    };
    for (const auto& c : cases) {
        LogCapture log;
        ArrayText out;
        std::string error;
        Page page = must_read(page_of(c.item, 1));
        EXPECT_FALSE(add_device_items(c.kind, page, out, error)) << c.item;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(log.logged(std::string("Failed to parse '") + c.kind + "' devices\n"), c.kind_line)
            << c.item;
    }
}

// With a page size of 100, the first page holds 100 items and asks for more, while the second
// holds 50 and ends the listing; elements from both pages join one array.
TEST(LenelCatalogue, PagesContinueOneArray) {
    // 150 event subtypes over two pages make one array of 150 elements.
    ArrayText out;
    PageSequence pages;
    std::string error;
    for (int total = 150, done = 0; done < total;) {
        const int n = std::min(100, total - done);
        std::string items;
        for (int i = 0; i < n; ++i)
            items += (i ? "," : "") + map_item("\"TypeID\":4,\"SubtypeID\":" + std::to_string(done + i) +
                                               ",\"Description\":\"d\"");
        const Reply reply = page_of(items, n);
        Page page = must_read(reply);
        ASSERT_TRUE(add_event_category_items(page, out, error)) << error;
        done += n;
        // after() compares the page's count with the page size; a full page of 100 returns fetch
        // and a shorter one returns done.
        const auto next = pages.after(page.count, reply.body, error);
        EXPECT_EQ(next, done < total ? PageSequence::Next::fetch : PageSequence::Next::done);
    }
    EXPECT_EQ(pages.number(), 2);
    Json all = lenel_test::parse(out.close());
    ASSERT_TRUE(all);
    EXPECT_EQ(zarn_json_array_size(all.get()), 150u);
    // Subtype 149 of type 4 gives the id 004/149.
    EXPECT_STREQ(member_text(zarn_json_array_get(all.get(), 149), "id"), "004/149");

    // Exactly 100 items ask for another page; an empty one ends the listing without a trailing comma.
    ArrayText readers;
    PageSequence reader_pages;
    std::string items;
    for (int i = 0; i < 100; ++i)
        items +=
            (i ? "," : "") + map_item("\"PanelID\":1,\"ReaderID\":" + std::to_string(i) + ",\"Name\":\"r\"");
    const Reply full = page_of(items, 100);
    Page first = must_read(full);
    ASSERT_TRUE(add_device_items("Lnl_Reader", first, readers, error));
    EXPECT_EQ(reader_pages.after(first.count, full.body, error), PageSequence::Next::fetch);
    const Reply empty = page_of("", 0);
    Page second = must_read(empty);
    ASSERT_TRUE(add_device_items("Lnl_Reader", second, readers, error));
    // The empty second page adds nothing, and the array closes without a trailing comma after the
    // 100 readers.
    EXPECT_EQ(reader_pages.after(second.count, empty.body, error), PageSequence::Next::done);
    Json readers_json = lenel_test::parse(readers.close());
    ASSERT_TRUE(readers_json);
    EXPECT_EQ(zarn_json_array_size(readers_json.get()), 100u);
    // An ArrayText with no elements closes to an empty JSON array.
    EXPECT_EQ(ArrayText().close(), "[]");
}

TEST(LenelCatalogue, PagingStopsOnRepeatsAndEndlessListings) {
    std::string error;
    PageSequence repeat;
    // The same body twice in a row counts as a repeat; the error names the second page.
    EXPECT_EQ(repeat.after(100, "A", error), PageSequence::Next::fetch);
    EXPECT_EQ(repeat.after(100, "A", error), PageSequence::Next::failed);
    EXPECT_EQ(error, "Page 2 repeats the previous page");
    PageSequence endless;
    PageSequence::Next next = PageSequence::Next::fetch;
    long pages = 0;
    // Every body differs and every page is full, so only the page limit can end the loop; pages
    // counts each call, including the one that fails.
    while (next == PageSequence::Next::fetch) {
        next = endless.after(100, std::to_string(pages), error);
        ++pages;
    }
    EXPECT_EQ(next, PageSequence::Next::failed);
    EXPECT_EQ(pages, kMaxPages);
    EXPECT_EQ(error, "More than 10000 pages");
}

TEST(LenelCatalogue, PageFailures) {
    const char* status = "Could not get events information. Response code: %ld";
    // Checks run in the order shown. The status comes first and fills %ld in the template, then
    // the content type, then an integer count (the string "1" is refused), then an item_list
    // array, and last a count equal to the array's length.
    EXPECT_EQ(read_page(Reply{503, "application/json", "{}"}, status).error,
              "Could not get events information. Response code: 503");
    EXPECT_EQ(read_page(Reply{200, "text/plain", "{}"}, status).error,
              "Unsupported content type of response: 'text/plain'");
    EXPECT_EQ(read_page(Reply{200, "application/json", R"({"count":"1","item_list":[]})"}, status).error,
              "The count wasn't received");
    EXPECT_EQ(read_page(Reply{200, "application/json", R"({"count":1,"item_list":{}})"}, status).error,
              "Failed to get list of instances");
    EXPECT_EQ(read_page(Reply{200, "application/json", R"({"count":3,"item_list":[1,2]})"}, status).error,
              "Wrong count of instances in JSON");
}

// Categories become TypeID/SubtypeID ids padded to three digits. History items carry the serial
// number and status as strings, and a null AckNote becomes an empty note while a missing one is an
// error.
TEST(LenelCatalogue, EventCategoriesAndAckHistory) {
    const struct {
        bool ack;
        std::string item;
        const char* result;  // element, or the error text
        bool ok;
    } cases[] = {
        {false, map_item(R"("TypeID":4,"SubtypeID":13,"Description":"Door \"forced\"")"),
         R"({"id":"004/013","name":"Door \"forced\""})", true},
        {false, "7", "Failed to parse list of events", false},
        {false, "{}", "Failed to parse property value map of event", false},
        {false, map_item(R"("SubtypeID":1,"Description":"d")"), "Failed to parse type id of event", false},
        {false, map_item(R"("TypeID":1,"Description":"d")"), "Failed to parse subtype id of event", false},
        {false, map_item(R"("TypeID":1,"SubtypeID":1)"), "Failed to parse description of event", false},
        {true, map_item(R"("SerialNumber":77,"AckStatus":2,"AckNote":"ok \"then\"")"),
         R"({"serial_number":"77","status":"2","note":"ok \"then\""})", true},
        {true, map_item(R"("SerialNumber":77,"AckStatus":1,"AckNote":null)"),
         R"({"serial_number":"77","status":"1","note":""})", true},
        {true, map_item(R"("AckStatus":1,"AckNote":"n")"), "Failed to parse serial number of acknowledge",
         false},
        {true, map_item(R"("SerialNumber":1,"AckNote":"n")"), "Failed to parse ack status of event", false},
        {true, map_item(R"("SerialNumber":1,"AckStatus":1)"), "Failed to parse ack_note of event", false},
    };
    for (const auto& c : cases) {
        ArrayText out;
        std::string error;
        Page page = must_read(page_of(c.item, 1));
        const bool ok =
            c.ack ? add_ack_history_items(page, out, error) : add_event_category_items(page, out, error);
        EXPECT_EQ(ok, c.ok) << c.item;
        // Compares the closed array when the call succeeds and the error text when it fails.
        EXPECT_EQ(ok ? out.close() : error, ok ? std::string("[") + c.result + "]" : std::string(c.result));
    }
}

TEST(LenelCatalogue, Listings) {
    GatewaySettings s;
    s.scheme = "http";
    s.host = "onguard";
    s.port = "8080";
    s.proto_version = "1.0";
    // The type name is appended as the query's type_name parameter after the version.
    EXPECT_EQ(instances_url(s, "Lnl_Reader"),
              "http://onguard:8080/api/access/onguard/openaccess/instances?version=1.0&type_name=Lnl_Reader");
    // The filter AckTimeUTC >= "2024-01-01" is percent-encoded: spaces become %20, > becomes %3E,
    // = becomes %3D and quotes become %22.
    EXPECT_EQ(ack_history_url(s, "2024-01-01"),
              "http://onguard:8080/api/access/onguard/openaccess/"
              "instances?version=1.0&type_name=Lnl_AlarmAckHistory"
              "&filter=AckTimeUTC%20%3E%3D%20%222024-01-01%22");

    // 150 acknowledgements over two pages.
    std::vector<std::string> urls;
    // The first fetch serves serials 0 to 99 and every later fetch serves 100 to 149, so the
    // listing ends after the short second page.
    auto fetch = [&](const std::string& url) {
        urls.push_back(url);
        const int first = urls.size() == 1 ? 0 : 100, n = urls.size() == 1 ? 100 : 50;
        std::string items;
        for (int i = 0; i < n; ++i)
            items += (i ? "," : "") + map_item("\"SerialNumber\":" + std::to_string(first + i) +
                                               ",\"AckStatus\":1,\"AckNote\":\"n\"");
        return Result<Reply>::ok(page_of(items, n));
    };
    ArrayText out;
    std::string error;
    const std::string fixed = ack_history_url(s, "2024-01-01");
    ASSERT_TRUE(read_listing(
        fixed, "Could not get events information. Response code: %ld", true, fetch,
        [&](const Page& page, std::string& why) { return add_ack_history_items(page, out, why); }, error))
        << error;
    // read_listing adds page_size=100 and a page_number counting from 1 to the fixed URL.
    EXPECT_EQ(urls, (std::vector<std::string>{fixed + "&page_size=100&page_number=1",
                                              fixed + "&page_size=100&page_number=2"}));
    Json all = lenel_test::parse(out.close());
    ASSERT_TRUE(all);
    EXPECT_EQ(zarn_json_array_size(all.get()), 150u);

    // The first failure ends the listing with its text.
    auto failing = [](const std::string&) { return Result<Reply>::fail("Couldn't connect to server"); };
    EXPECT_FALSE(read_listing(
        fixed, "%ld", false, failing, [](const Page&, std::string&) { return true; }, error));
    EXPECT_EQ(error, "Couldn't connect to server");
    // A non-200 reply ends the listing with the status template filled in.
    auto refused = [](const std::string&) { return Result<Reply>::ok(Reply{500, "application/json", "{}"}); };
    EXPECT_FALSE(read_listing(
        fixed, "Could not get devices by name information. Response code: %ld", false, refused,
        [](const Page&, std::string&) { return true; }, error));
    EXPECT_EQ(error, "Could not get devices by name information. Response code: 500");
}

TEST(LenelRest, VersionAndDirectories) {
    // Only the version member is taken from the reply; a missing member and a non-200 status give
    // different errors.
    auto version = parse_version_reply(Reply{200, "application/json", R"({"version":"8.3"})"});
    ASSERT_TRUE(version);
    EXPECT_EQ(*version.value, "8.3");
    EXPECT_EQ(parse_version_reply(Reply{200, "application/json", "{}"}).error,
              "Failed to get version number");
    EXPECT_EQ(parse_version_reply(Reply{404, "application/json", "{}"}).error,
              "Could not get version information. Response code: 404");

    auto dirs = parse_directories_reply(
        Reply{200, "application/json",
              R"({"total_items":2,"item_list":[{"property_value_map":{"ID":"id-1","Name":"Lenel"}},)"
              R"({"property_value_map":{"ID":"id-2","Name":"A \"b\""}}]})"});
    ASSERT_TRUE(dirs) << dirs.error;
    // Directories become an array of id and name objects, with names escaped.
    EXPECT_EQ(*dirs.value, R"([{"id":"id-1","name":"Lenel"},{"id":"id-2","name":"A \"b\""}])");
    const struct {
        const char* body;
        const char* error;
    } failures[] = {
        {R"({"item_list":[]})", "Failed to get count of directories"},
        {R"({"total_items":0})", "Failed to get list of directories"},
        {R"({"total_items":1,"item_list":[]})", "Wrong count of dirs in JSON"},
        {R"({"total_items":1,"item_list":[1]})", "Failed to parse directory item object"},
        {R"({"total_items":1,"item_list":[{}]})", "Failed to parse property value map"},
        {R"({"total_items":1,"item_list":[{"property_value_map":{"ID":1,"Name":"n"}}]})",
         "Failed to parse directory ID"},
        {R"({"total_items":1,"item_list":[{"property_value_map":{"ID":"1"}}]})",
         "Failed to parse directory name"},
    };
    for (const auto& f : failures)
        EXPECT_EQ(parse_directories_reply(Reply{200, "application/json", f.body}).error, f.error) << f.body;
    EXPECT_EQ(parse_directories_reply(Reply{500, "application/json", "{}"}).error,
              "Could not get directory information. Response code: 500");
}

TEST(LenelRest, AuthenticationBody) {
    GatewaySettings s;
    s.directory = "id-1";
    s.user = "op\"user";
    s.proto_version = "1.0";
    // Version 1.0 builds a password body, with the user name and password escaped.
    EXPECT_EQ(authentication_body(s, "pa\\ss").value_or(""),
              R"({"user_name":"op\"user","password":"pa\\ss","directory_id":"id-1"})");
    s.proto_version = "2.0";
    s.oidc_token = "tok";
    // Version 2.0 with an OIDC token sends the directory and token only.
    EXPECT_EQ(authentication_body(s, "pw").value_or(""), R"({"directory_id":"id-1","oidc_token":"tok"})");
    s.directory.clear();  // OIDC without a directory falls back to the password body, which needs one too
    EXPECT_FALSE(authentication_body(s, "pw"));
    s.directory = "id-1";
    s.oidc_token.reset();
    // Without the OIDC token, version 2.0 falls back to the password body.
    EXPECT_EQ(authentication_body(s, "pw").value_or(""),
              R"({"user_name":"op\"user","password":"pw","directory_id":"id-1"})");
    // A null password gives no body.
    EXPECT_FALSE(authentication_body(s, nullptr));
    // Only the versions 1.0 and 2.0 are shown succeeding; each listed here is refused.
    for (const char* version : {"3.0", "1", ""}) {
        s.proto_version = version;
        EXPECT_FALSE(authentication_body(s, "pw")) << version;
    }
}

// A rejected token is a secret all the same: the log shows a prefix that tells tokens apart, never the token.
TEST(LenelRest, RejectedTokenIsLoggedByItsPrefixOnly) {
    // A 36-character token shows four leading characters and an 8-character one shows two, while a
    // 3-character or empty token shows none.
    const struct {
        const char* token;
        const char* logged;
    } cases[] = {
        {"53A0C1D2-9E8F-4B7A-8C6D-5E4F3A2B1C0D", "Session token is invalid: 53A0...\n"},
        {"ABCDEFGH", "Session token is invalid: AB...\n"},
        {"S-1", "Session token is invalid: ...\n"},
        {"", "Session token is invalid: ...\n"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        std::string error;
        EXPECT_EQ(session_check_result(401, c.token, error), 1) << c.token;
        EXPECT_TRUE(log.logged(c.logged)) << c.token;
        // An empty token is not searched for in the log, since an empty string would match
        // anywhere.
        if (*c.token) {
            EXPECT_EQ(log.count(c.token), 0u) << c.token;
        }
    }
}

TEST(LenelRest, AuthenticationAndSessionReplies) {
    LogCapture log;
    // A warning in the log-in reply is written to the log while the token is still returned.
    auto token = parse_authentication_reply(
        Reply{200, "application/json", R"({"session_token":"S-1","warning":"Licence expires soon"})"});
    ASSERT_TRUE(token);
    EXPECT_EQ(*token.value, "S-1");
    EXPECT_TRUE(log.logged("Licence expires soon\n"));
    EXPECT_EQ(parse_authentication_reply(Reply{401, "application/json", "{}"}).error,
              "Could not autorizate.");
    EXPECT_EQ(parse_authentication_reply(Reply{200, "application/json", "{}"}).error,
              "The authentication session token wasn't returned");
    std::string error;
    // A 200 status means the session is valid (0) and a 401 means its token was refused (1); any
    // other status is an error (-1) with the status filled in.
    EXPECT_EQ(session_check_result(200, "S-1", error), 0);
    EXPECT_EQ(session_check_result(401, "S-1", error), 1);
    EXPECT_TRUE(log.logged("Session token is invalid: ...\n"));
    EXPECT_EQ(session_check_result(500, "S-1", error), -1);
    EXPECT_EQ(error, "Could not get session information. Response code: 500");

    // A token is usable as a header value only when it is present and holds no CR or LF, so it
    // cannot add a header line.
    EXPECT_EQ(header_value(std::string("S-1")).value_or(""), "S-1");
    EXPECT_FALSE(header_value(std::string("S-1\r\nX-Injected: 1")));
    EXPECT_FALSE(header_value(std::string("S\n")));
    EXPECT_FALSE(header_value(std::nullopt));
}

TEST(LenelRest, HeaderLists) {
    const std::string app = "Application-Id: 5C2E19B4-0D73-4A8E-9F61-2B7D0C84E3A5";
    // Every list starts with the Application-Id header. The login list adds the JSON content type,
    // the session list adds the token, and the session_json list adds both.
    EXPECT_EQ(request_headers(HeaderSet::login, std::nullopt).value(),
              (std::vector<std::string>{app, "Content-Type: application/json"}));
    EXPECT_EQ(request_headers(HeaderSet::session, std::string("S-1")).value(),
              (std::vector<std::string>{app, "Session-Token: S-1"}));
    EXPECT_EQ(request_headers(HeaderSet::session_json, std::string("S-1")).value(),
              (std::vector<std::string>{app, "Session-Token: S-1", "Content-Type: application/json"}));
    // A token that would add a header line of its own counts as none.
    EXPECT_FALSE(request_headers(HeaderSet::session, std::string("S-1\r\nX: y")));
    // The session_json list needs a token, so a missing one gives no list.
    EXPECT_FALSE(request_headers(HeaderSet::session_json, std::nullopt));
}

}  // namespace
