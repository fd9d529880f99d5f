// Black-box tests of isapi_sim: each test starts the simulator on a free port and talks to it
// over loopback, with libcurl (as the sensor plug-in does) or a raw socket (to see exact bytes).

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <libxml/parser.h>

#include <memory>
#include <regex>
#include <sstream>

#include "json.hpp"
#include "sim_harness.hpp"

using namespace sim_test;

namespace {

// The boundary the simulator names in its stream header by default; read_parts splits on it unless
// a test passes the one the body really uses, as the --boundary-mismatch case does with
// "MIME_boundary".
constexpr std::string_view kBoundary = "boundary";
// Used by the jpeg test to check that the picture body holds a zero byte.
constexpr auto npos = std::string::npos;

// A simulator that must end with exit code 0 on SIGTERM when the test is done with it.
class Simulator : public SimProcess {
  public:
    using SimProcess::SimProcess;
    // stop() ends the child and returns its exit code. The check is an EXPECT, so a bad exit is
    // recorded as a failure without cutting the destructor short, and the child's log is printed
    // with it.
    ~Simulator() { EXPECT_EQ(stop(), 0) << "SIGTERM must end the simulator cleanly; its log:\n" << log(); }
};

using zarn::test::Json;
using zarn::test::parse_json;

// Parses a control-endpoint reply as JSON and reads one integer member, such as "streams" from a
// /sim/event reply or "documents_sent" from /sim/status.
long long json_number(const std::string& text, const char* key) {
    return zarn::test::integer_of(parse_json(text).get(), key);
}

// Parses with libxml2 only to learn whether the text is well formed. XML_PARSE_NONET keeps the
// parser off the network, and the NOERROR and NOWARNING flags keep it from printing diagnostics
// for documents that are meant to be broken, such as the malformed fault. "part.xml" is only the
// name the parser reports.
bool well_formed(const std::string& document) {
    xmlDocPtr doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), "part.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // A null tree means the parse failed. Otherwise the tree is freed at once, since only success
    // matters here.
    if (!doc) return false;
    xmlFreeDoc(doc);
    return true;
}

// Blocks in the simulator until the condition holds, instead of sleeping for a guessed time.
void wait_for(const SimProcess& sim, const std::string& condition) {
    // The condition is a query such as "streams=2" or "documents=7". The simulator holds the
    // request for at most 5000 ms, and any status other than 200 means the condition was not
    // reached in that time.
    HttpResult result = http_get(sim.url("/sim/wait?" + condition + "&timeout_ms=5000"));
    ASSERT_EQ(result.status, 200) << condition << " not reached: " << result.body;
}

// Reads until the body holds at least `count` whole parts, then splits off the HTTP head and
// parses only the body. If no head can be split, the result is empty. The result of read_until is
// not checked, so whatever has arrived is parsed and the caller's size assertion catches a
// shortfall.
std::vector<Part> read_parts(RawClient& client, std::size_t count, std::string_view boundary = kBoundary) {
    client.read_until([&](const std::string& data) { return complete_parts(data, boundary) >= count; });
    auto head = split_response(client.data());
    return head ? parse_parts(head->body, boundary) : std::vector<Part>{};
}

bool contains(std::string_view text, std::string_view what) {
    return text.find(what) != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// Authentication

struct AuthCase {
    // The value given to --auth, and whether the simulator must offer and accept the Digest and
    // Basic schemes in that mode.
    const char* mode;
    bool digest_offered;
    bool basic_offered;
};

// Lets gtest show a case as its command-line option, for example "--auth digest", in failure
// messages.
void PrintTo(const AuthCase& c, std::ostream* out) {
    *out << "--auth " << c.mode;
}

class Authentication : public ::testing::TestWithParam<AuthCase> {};

// One simulator per mode. A request with good credentials must get in whichever way libcurl picks
// the scheme, and a request that forces one scheme gets in only where that scheme is offered.
TEST_P(Authentication, OnlyRightCredentialsInAnOfferedSchemeGetIn) {
    const AuthCase& c = GetParam();
    // The password holds a space, so it has to come through both the Basic encoding and the Digest
    // hash unchanged.
    Simulator sim({"--user", "admin", "--password", "s3cret pass", "--auth", c.mode, "--heartbeat", "0"});
    const std::string url = sim.url("/ISAPI/System/deviceInfo");

    // CURLAUTH_ANY lets libcurl answer whichever challenge the 401 carries, so this request
    // succeeds in all three modes.
    HttpResult any = http_get_as(url, "admin", "s3cret pass", CURLAUTH_ANY);
    EXPECT_EQ(any.status, 200);
    EXPECT_TRUE(contains(any.body, "<DeviceInfo"));
    EXPECT_EQ(http_get_as(url, "admin", "s3cret pass", CURLAUTH_DIGEST).status, c.digest_offered ? 200 : 401);
    EXPECT_EQ(http_get_as(url, "admin", "s3cret pass", CURLAUTH_BASIC).status, c.basic_offered ? 200 : 401);

    // A wrong password and an unknown user are both refused, even when libcurl may choose any
    // scheme.
    for (auto [user, password] : {std::pair{"admin", "wrong"}, std::pair{"intruder", "s3cret pass"}}) {
        EXPECT_EQ(http_get_as(url, user, password, CURLAUTH_ANY).status, 401) << user << ":" << password;
    }
    // The alert stream is guarded like every other ISAPI path.
    EXPECT_EQ(
        http_get_as(sim.url("/ISAPI/Event/notification/alertStream"), "admin", "wrong", CURLAUTH_ANY).status,
        401);

    // Without credentials the reply is a 401 that carries the challenges. The regexes ignore case
    // because header names and scheme names are case-insensitive, and a Digest challenge must
    // offer qop="auth".
    HttpResult anonymous = http_get(url);
    EXPECT_EQ(anonymous.status, 401);
    const std::regex digest(R"(www-authenticate: digest [^\r\n]*qop="auth")", std::regex::icase);
    const std::regex basic(R"(www-authenticate: basic realm=")", std::regex::icase);
    EXPECT_EQ(std::regex_search(anonymous.headers, digest), c.digest_offered) << anonymous.headers;
    EXPECT_EQ(std::regex_search(anonymous.headers, basic), c.basic_offered) << anonymous.headers;

    // The control endpoints stay open: tests and integrators drive them without credentials.
    EXPECT_EQ(http_get(sim.url("/sim/status")).status, 200);
}

// The name generator gives each instance its mode as a suffix, for example
// Modes/Authentication.OnlyRightCredentialsInAnOfferedSchemeGetIn/digest.
INSTANTIATE_TEST_SUITE_P(Modes, Authentication,
                         ::testing::Values(AuthCase{"basic", false, true}, AuthCase{"digest", true, false},
                                           AuthCase{"any", true, true}),
                         [](const auto& info) { return std::string(info.param.mode); });

// A heartbeat every 0.05 s makes a videoloss document arrive soon. The stream never ends by
// itself, so the write callback ends the transfer.
TEST(AuthenticationStream, CurlWithAnyAuthReadsTheStreamOverDigest) {
    Simulator sim({"--user", "operator", "--password", "pw", "--auth", "digest", "--heartbeat", "0.05"});
    std::string received;
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    curl_easy_setopt(curl, CURLOPT_URL, sim.url("/ISAPI/Event/notification/alertStream").c_str());
    curl_easy_setopt(curl, CURLOPT_USERPWD, "operator:pw");
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    // NOSIGNAL keeps libcurl from using signals for its timeouts. The 10 s timeout bounds the test
    // if no document ever arrives.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    // The unary plus turns the captureless lambda into a plain function pointer, which is what the
    // variadic curl_easy_setopt needs to receive.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
            auto* text = static_cast<std::string*>(user);
            text->append(data, size * count);
            // Enough once one whole document is in: refusing the data ends the transfer.
            return contains(*text, "</EventNotificationAlert>") ? 0 : size * count;
        });
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* type = nullptr;
    // The content-type string belongs to the handle, so it is copied before curl_easy_cleanup
    // frees it.
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    const std::string content_type = type ? type : "";
    curl_easy_cleanup(curl);

    // A write callback that returns 0 makes curl_easy_perform report CURLE_WRITE_ERROR, so this
    // code shows that the callback ended the transfer after a whole document.
    EXPECT_EQ(code, CURLE_WRITE_ERROR);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(content_type, "multipart/mixed; boundary=boundary");
    EXPECT_TRUE(contains(received, "<eventType>videoloss</eventType>")) << received;
}

// ---------------------------------------------------------------------------------------------
// Identity and capability replies

TEST(DeviceReplies, ServesTheDeviceFolderAndAnswers404ForWhatItLacks) {
    // The folder holds one file per endpoint. The file name is the path after /ISAPI/ with slashes
    // turned into dots and ".xml" added, so /ISAPI/System/deviceInfo is served from
    // System.deviceInfo.xml byte for byte.
    const std::string folder = fixture_path("isapi/devices/DS-2SE4C425MWG-E-26");
    Simulator sim({"--device-dir", folder, "--heartbeat", "0"});
    const std::pair<const char*, const char*> replies[] = {
        {"/ISAPI/System/deviceInfo", "System.deviceInfo.xml"},
        {"/ISAPI/System/capabilities", "System.capabilities.xml"},
        {"/ISAPI/Event/channels/capabilities", "Event.channels.capabilities.xml"},
    };
    for (auto [path, file] : replies) {
        HttpResult reply = http_get(sim.url(path));
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(reply.content_type, "application/xml") << path;  // exactly, the probe insists on it
        EXPECT_EQ(reply.body, read_file(folder + "/" + file)) << path;
    }
    // The folder has no IO capabilities file, so that path is 404 here, although the built-in
    // device answers it. Unknown ISAPI paths and paths outside /ISAPI are 404 as well.
    for (const char* path : {"/ISAPI/System/IO/capabilities", "/ISAPI/Nothing/here", "/elsewhere"}) {
        EXPECT_EQ(http_get(sim.url(path)).status, 404) << path;
    }
    // The ISAPI reply paths take GET only, so a POST gets 405 rather than 404.
    EXPECT_EQ(http_post(sim.url("/ISAPI/System/deviceInfo"), "x", "text/plain").status, 405);
}

// Without --device-dir the simulator answers from built-in replies. The four identity elements
// must be present and non-empty, and the Event channels capabilities path is the one it does not
// serve.
TEST(DeviceReplies, BuiltInDeviceAnswersEveryProbeRequest) {
    Simulator sim({"--heartbeat", "0"});
    HttpResult info = http_get(sim.url("/ISAPI/System/deviceInfo"));
    ASSERT_EQ(info.status, 200);
    for (const char* name : {"model", "firmwareVersion", "serialNumber", "macAddress"}) {
        auto text = element(info.body, name);
        ASSERT_TRUE(text.has_value()) << name;
        EXPECT_FALSE(text->empty()) << name;
    }
    HttpResult caps = http_get(sim.url("/ISAPI/System/capabilities"));
    EXPECT_EQ(caps.status, 200);
    EXPECT_EQ(element(caps.body, "isSupportMotionDetection"), "true");
    HttpResult io = http_get(sim.url("/ISAPI/System/IO/capabilities"));
    EXPECT_EQ(io.status, 200);
    EXPECT_EQ(element(io.body, "IOInputPortNums"), "1");
    EXPECT_EQ(http_get(sim.url("/ISAPI/Event/channels/capabilities")).status, 404);
    for (const auto& reply : {info, caps, io}) EXPECT_TRUE(well_formed(reply.body));

    // A device that adds a charset parameter to its XML replies, switched on at run time.
    ASSERT_EQ(http_post(sim.url("/sim/misbehave?xml-charset=1")).status, 200);
    // Only the Content-Type changes, to the quoted charset form that the alert stream parts also
    // use.
    EXPECT_EQ(http_get(sim.url("/ISAPI/System/deviceInfo")).content_type,
              "application/xml; charset=\"UTF-8\"");
}

TEST(DeviceReplies, BadRequestsGet400AndTheSimulatorGoesOn) {
    Simulator sim({"--heartbeat", "0"});
    {
        // Bytes that are not an HTTP request get a 400 status line, and the connection then
        // closes, which read_to_end waits for. rfind(..., 0) == 0 is a prefix test.
        RawClient garbage(sim.port());
        garbage.send(std::string("\x01\x02 not http\r\n\r\n"));
        ASSERT_TRUE(garbage.read_to_end());
        EXPECT_EQ(garbage.data().rfind("HTTP/1.1 400 ", 0), 0u) << garbage.data();
    }
    {
        // This client closes its socket in the middle of the request line. The requests that
        // follow show that the simulator still serves.
        RawClient gone(sim.port());
        gone.send("GET /ISAPI/System/devi");  // and hangs up mid-request
    }
    // "%zz" is not a valid percent escape, so the query is refused with 400.
    EXPECT_EQ(http_post(sim.url("/sim/event?eventType=%zz")).status, 400);
    EXPECT_EQ(http_get(sim.url("/sim/nothing")).status, 404);
    EXPECT_EQ(http_get(sim.url("/ISAPI/System/deviceInfo")).status, 200);
}

// ---------------------------------------------------------------------------------------------
// The alert stream

TEST(AlertStream, HeartbeatsArriveAsMultipartDocuments) {
    // With heartbeats every 0.05 s, two parts arrive quickly, which shows that heartbeats repeat.
    Simulator sim({"--heartbeat", "0.05"});
    RawClient client(sim.port());
    client.send_stream_request();
    auto parts = read_parts(client, 2);
    auto head = split_response(client.data());
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(head->header("Content-Type"), "multipart/mixed; boundary=boundary");
    EXPECT_EQ(head->header("Connection"), "close");
    // The response has neither a length nor chunking, so the body runs until the connection
    // closes, as "Connection: close" announces.
    EXPECT_FALSE(head->header("Content-Length").has_value());
    EXPECT_FALSE(head->header("Transfer-Encoding").has_value());
    // The body begins directly with the first boundary line, with no preamble.
    EXPECT_EQ(head->body.rfind("--boundary\r\n", 0), 0u);

    ASSERT_GE(parts.size(), 2u);
    for (const Part& part : parts) {
        // The read stops while the stream is still running, so the last part may be cut short;
        // only whole parts are checked.
        if (!part.complete) continue;
        EXPECT_EQ(part.content_type, "application/xml; charset=\"UTF-8\"");
        EXPECT_TRUE(well_formed(part.body)) << part.body;
        EXPECT_EQ(part.body.rfind("<EventNotificationAlert version=\"2.0\" "
                                  "xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">",
                                  0),
                  0u);
        EXPECT_EQ(element(part.body, "ipAddress"), "127.0.0.1");
        EXPECT_EQ(element(part.body, "portNo"), std::to_string(sim.port()));
        EXPECT_EQ(element(part.body, "protocol"), "HTTP");
        // The MAC address must be six lower-case hex pairs joined by colons, and the dateTime must
        // carry a numeric UTC offset.
        EXPECT_TRUE(std::regex_match(element(part.body, "macAddress").value_or(""),
                                     std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}")));
        EXPECT_EQ(element(part.body, "channelID"), "1");
        EXPECT_TRUE(std::regex_match(element(part.body, "dateTime").value_or(""),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
        // A heartbeat is an inactive videoloss document with no active posts. Injected active
        // events below carry 1 here.
        EXPECT_EQ(element(part.body, "activePostCount"), "0");
        EXPECT_EQ(element(part.body, "eventType"), "videoloss");
        EXPECT_EQ(element(part.body, "eventState"), "inactive");
        EXPECT_EQ(element(part.body, "eventDescription"), "videoloss alarm");
    }
}

// wait_for makes sure that both streams are registered before anything is injected. Without it, an
// event could reach only the first stream, and "streams" would read 1.
TEST(AlertStream, InjectedEventsReachEveryOpenStream) {
    Simulator sim({"--heartbeat", "0"});
    RawClient first(sim.port());
    RawClient second(sim.port());
    first.send_stream_request();
    second.send_stream_request();
    wait_for(sim, "streams=2");

    // The description decodes to "Gate & <yard>" and must come out XML-escaped. The state defaults
    // to active, and the reply counts the streams the event reached.
    HttpResult built =
        http_post(sim.url("/sim/event?eventType=linedetection&eventDescription=Gate%20%26%20%3Cyard%3E"));
    ASSERT_EQ(built.status, 200) << built.body;
    EXPECT_EQ(json_number(built.body, "streams"), 2);
    // The same endpoint takes a JSON object. With no description given, one is built from the
    // type, here "IO alarm".
    HttpResult json =
        http_post(sim.url("/sim/event"), R"({"eventType":"IO","eventState":"inactive","channelID":2})",
                  "application/json");
    EXPECT_EQ(json_number(json.body, "streams"), 2) << json.body;
    // An XML body is sent on as it is, so the third part must equal the file byte for byte.
    const std::string raw = read_file(fixture_path("isapi/alerts/pir.xml"));
    EXPECT_EQ(json_number(http_post(sim.url("/sim/event"), raw, "application/xml").body, "streams"), 2);

    for (RawClient* client : {&first, &second}) {
        auto parts = read_parts(*client, 3);
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_TRUE(well_formed(parts[0].body)) << parts[0].body;
        EXPECT_EQ(element(parts[0].body, "eventType"), "linedetection");
        EXPECT_EQ(element(parts[0].body, "eventState"), "active");
        EXPECT_EQ(element(parts[0].body, "eventDescription"), "Gate &amp; &lt;yard&gt;");
        EXPECT_EQ(element(parts[0].body, "activePostCount"), "1");
        EXPECT_EQ(element(parts[1].body, "eventType"), "IO");
        EXPECT_EQ(element(parts[1].body, "eventState"), "inactive");
        EXPECT_EQ(element(parts[1].body, "eventDescription"), "IO alarm");
        EXPECT_EQ(element(parts[1].body, "channelID"), "2");
        EXPECT_EQ(parts[2].body, raw);
    }

    // A client that leaves neither blocks nor breaks the others.
    first.close();
    // Closing the socket is noticed by the simulator only asynchronously. Waiting for streams=1
    // keeps the next reply from counting the closed client.
    wait_for(sim, "streams=1");
    EXPECT_EQ(json_number(http_post(sim.url("/sim/event?eventType=VMD")).body, "streams"), 1);
    // The second client now holds its three earlier parts plus the VMD event, whose default
    // description is "Motion alarm".
    auto parts = read_parts(second, 4);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(element(parts[3].body, "eventDescription"), "Motion alarm");
    // There are 7 documents in all: 3 events on each of the two streams make 6, and one more
    // reaches the stream that remains.
    wait_for(sim, "documents=7");

    // Each body must be refused: an empty body, JSON that is not an object, a form with no
    // eventType, an unknown field, and channel 0.
    for (auto [body, type] : {std::pair{"", ""}, std::pair{"[1]", "application/json"},
                              std::pair{"eventState=active", "application/x-www-form-urlencoded"},
                              std::pair{"eventType=VMD&colour=red", "application/x-www-form-urlencoded"},
                              std::pair{R"({"eventType":"VMD","channelID":0})", "application/json"}}) {
        EXPECT_EQ(http_post(sim.url("/sim/event"), body, type).status, 400) << body;
    }
}

// Each script line gives a delay, a type, a state and an optional description. Lines starting with
// '#' and blank lines are skipped, and "@file" sends that file, named relative to the script's
// folder, as it is.
TEST(AlertStream, ScriptPlaysItsEventsInOrder) {
    TempDir dir;
    const std::string alarm =
        "<EventNotificationAlert><eventType>PIR</eventType>"
        "<eventState>active</eventState></EventNotificationAlert>";
    dir.write("alarm.xml", alarm);
    const std::string script = dir.write("events.txt",
                                         "# gate camera\n"
                                         "0 VMD active Motion at the gate\n"
                                         "\n"
                                         "20 @alarm.xml\n"
                                         "20 VMD inactive\n");
    Simulator sim({"--script", script, "--heartbeat", "0"});
    RawClient client(sim.port());
    client.send_stream_request();
    auto parts = read_parts(client, 3);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(element(parts[0].body, "eventType"), "VMD");
    EXPECT_EQ(element(parts[0].body, "eventState"), "active");
    EXPECT_EQ(element(parts[0].body, "eventDescription"), "Motion at the gate");
    EXPECT_EQ(parts[1].body, alarm);
    EXPECT_EQ(element(parts[2].body, "eventState"), "inactive");
}

TEST(AlertStream, ReplaySendsTheCapturedDocumentsAsTheyAre) {
    const std::string capture = fixture_path("isapi/alerts/camera_capture_head.jsonl");
    std::vector<std::string> expected;
    std::istringstream lines(read_file(capture));
    std::string line;
    // Stops after three documents, or sooner if the capture has fewer lines. Each line is a JSON
    // object whose "content" member is the document as it was sent.
    while (expected.size() < 3 && std::getline(lines, line)) {
        Json object = parse_json(line);
        ASSERT_TRUE(object);
        expected.emplace_back(json_string_value(json_object_get(object.get(), "content")));
    }
    // The capture's documents are ~10 s apart; at 1000 times the speed that is 10 ms.
    Simulator sim({"--replay", capture, "--speed", "1000", "--heartbeat", "0"});
    RawClient client(sim.port());
    client.send_stream_request();
    auto parts = read_parts(client, 3);
    // At least three parts are enough; only the first ones are compared with the capture.
    ASSERT_GE(parts.size(), 3u);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(parts[i].body, expected[i]) << i;
}

// ---------------------------------------------------------------------------------------------
// Misbehaving

struct HeaderFault {
    // The option under test, the status line and exact Content-Type header expected, and the
    // boundary that the body actually uses, which differs from the header's only for
    // --boundary-mismatch.
    const char* flag;
    const char* status_line;
    const char* content_type;
    const char* body_boundary;
};

void PrintTo(const HeaderFault& c, std::ostream* out) {
    *out << c.flag;
}

class HeaderFaults : public ::testing::TestWithParam<HeaderFault> {};

TEST_P(HeaderFaults, StreamHeaderMisbehavesButDocumentsStillFlow) {
    const HeaderFault& c = GetParam();
    Simulator sim({c.flag, "--heartbeat", "0.05"});
    RawClient client(sim.port());
    client.send_stream_request();
    // Parts are split on the body's boundary, not on the announced one, so documents are found
    // even when the header names another boundary.
    auto parts = read_parts(client, 1, c.body_boundary);
    auto head = split_response(client.data());
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status_line, c.status_line);
    EXPECT_EQ(head->header("Content-Type"), c.content_type);
    ASSERT_FALSE(parts.empty());
    EXPECT_TRUE(parts[0].complete);
    EXPECT_EQ(element(parts[0].body, "eventType"), "videoloss");
}

INSTANTIATE_TEST_SUITE_P(Flags, HeaderFaults,
                         ::testing::Values(HeaderFault{"--charset", "HTTP/1.1 200 OK",
                                                       "multipart/mixed;boundary=boundary;charset=\"UTF-8\"",
                                                       "boundary"},
                                           HeaderFault{"--boundary-mismatch", "HTTP/1.1 200 OK",
                                                       "multipart/mixed; boundary=boundary", "MIME_boundary"},
                                           HeaderFault{"--http10", "HTTP/1.0 200 OK",
                                                       "multipart/mixed; boundary=boundary", "boundary"}),
                         [](const auto& info) {
                             // Drops the leading "--" and the remaining dashes, so
                             // "--boundary-mismatch" becomes "boundarymismatch", because gtest
                             // test names may not contain dashes.
                             std::string name = info.param.flag + 2;
                             std::erase(name, '-');
                             return name;
                         });

// The status code given to --status and the full status line expected for it.
struct StatusFault {
    int status;
    const char* status_line;
};

void PrintTo(const StatusFault& c, std::ostream* out) {
    *out << "--status " << c.status;
}

class StatusFaults : public ::testing::TestWithParam<StatusFault> {};

// With --status, the stream is answered with that status and a short XML body whose Content-Length
// matches it exactly, and then the connection closes.
TEST_P(StatusFaults, AlertStreamIsAnsweredWithTheStatusAndAShortBody) {
    const StatusFault& c = GetParam();
    Simulator sim({"--status", std::to_string(c.status), "--heartbeat", "0.05"});
    RawClient client(sim.port());
    client.send_stream_request();
    ASSERT_TRUE(client.read_to_end()) << "the connection must close after the short answer";
    auto head = split_response(client.data());
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status_line, c.status_line);
    EXPECT_EQ(head->header("Content-Length"), std::to_string(head->body.size()));
    EXPECT_LT(head->body.size(), 1024u);
    EXPECT_TRUE(well_formed(head->body));

    // libcurl sees the same status, and other ISAPI paths still answer 200.
    EXPECT_EQ(http_get(sim.url("/ISAPI/Event/notification/alertStream")).status, c.status);
    EXPECT_EQ(http_get(sim.url("/ISAPI/System/deviceInfo")).status, 200);  // only the stream is affected
}

INSTANTIATE_TEST_SUITE_P(Codes, StatusFaults,
                         ::testing::Values(StatusFault{401, "HTTP/1.1 401 Unauthorized"},
                                           StatusFault{503, "HTTP/1.1 503 Service Unavailable"}),
                         [](const auto& info) { return std::to_string(info.param.status); });

// With --jpeg, picture parts of at least 10 KiB come between documents. Each one holds zero bytes
// and starts with the two bytes that open a JPEG file, so a reader has to frame them by boundary
// and cannot treat them as text.
TEST(Faults, JpegPartsWithZeroBytesComeBetweenDocuments) {
    Simulator sim({"--jpeg", "--heartbeat", "0.05"});
    RawClient client(sim.port());
    client.send_stream_request();
    auto parts = read_parts(client, 3);
    ASSERT_GE(parts.size(), 3u);
    EXPECT_EQ(parts[0].content_type, "application/xml; charset=\"UTF-8\"");
    const Part& picture = parts[1];
    EXPECT_EQ(picture.content_type, "image/jpeg");
    EXPECT_GE(picture.body.size(), 10u * 1024u);
    EXPECT_NE(picture.body.find('\0'), npos);
    EXPECT_EQ(picture.body.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(parts[2].content_type, "application/xml; charset=\"UTF-8\"");
    EXPECT_EQ(element(parts[2].body, "eventType"), "videoloss");
}

// Faults can be switched on through /sim/misbehave while a stream is open. Each reply is 200 with
// the settings as JSON. reset=1 clears the earlier switches before setting the new ones, which is
// why the split document below parses again.
TEST(Faults, SwitchedAtRunTime) {
    Simulator sim({"--heartbeat", "0"});
    auto misbehave = [&](const std::string& query) {
        HttpResult result = http_post(sim.url("/sim/misbehave?" + query));
        EXPECT_EQ(result.status, 200) << query << ": " << result.body;
        return result.body;
    };
    // The reply counts the streams that the VMD event reached.
    auto inject = [&] { return json_number(http_post(sim.url("/sim/event?eventType=VMD")).body, "streams"); };

    RawClient client(sim.port());
    client.send_stream_request();
    wait_for(sim, "streams=1");

    // Broken XML that still carries both tags, so a reader cuts it out and then fails on it.
    EXPECT_TRUE(contains(misbehave("malformed=1"), "\"malformed\":true"));
    EXPECT_EQ(inject(), 1);
    // Parts cut into pieces still add up to the same framing.
    misbehave("reset=1&split=1");
    EXPECT_EQ(inject(), 1);
    // Two parts have arrived: the malformed document, which keeps both tags but does not parse,
    // and the split one, which is whole once reassembled.
    auto parts = read_parts(client, 2);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(contains(parts[0].body, "<EventNotificationAlert"));
    EXPECT_TRUE(contains(parts[0].body, "</EventNotificationAlert>"));
    EXPECT_FALSE(well_formed(parts[0].body));
    EXPECT_TRUE(well_formed(parts[1].body)) << parts[1].body;

    // The connection goes in the middle of the next document.
    misbehave("reset=1&close-mid=1");
    // close-mid cuts the connection partway through this document, so read_to_end returns and the
    // third part is cut short but not empty.
    EXPECT_EQ(inject(), 1);
    ASSERT_TRUE(client.read_to_end());
    parts = parse_parts(split_response(client.data())->body, kBoundary);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_FALSE(parts[2].complete);
    EXPECT_GT(parts[2].body.size(), 0u);
    // Once the cut connection is gone, the simulator counts no open stream.
    wait_for(sim, "streams=0");

    // A stalled stream gets its headers and then nothing at all.
    misbehave("reset=1&stall=1");
    // A stalled stream counts as open but is sent nothing, so an injection reaches 0 streams while
    // streams=1.
    RawClient stalled(sim.port());
    stalled.send_stream_request();
    ASSERT_TRUE(stalled.read_until([](const std::string& data) { return split_response(data).has_value(); }));
    wait_for(sim, "streams=1");
    EXPECT_EQ(inject(), 0);

    // Unknown switches and bad values are refused and change nothing.
    for (const char* query : {"colour=1", "jpeg=maybe", "status=99", "status=abc"}) {
        EXPECT_EQ(http_post(sim.url(std::string("/sim/misbehave?") + query)).status, 400) << query;
    }
    // stall is still true, so the refused requests changed nothing. documents_sent stays at 2
    // after three injections reached the first stream and one reached none.
    HttpResult status = http_get(sim.url("/sim/status"));
    EXPECT_TRUE(contains(status.body, "\"stall\":true")) << status.body;
    EXPECT_EQ(json_number(status.body, "streams"), 1);
    EXPECT_EQ(json_number(status.body, "documents_sent"), 2);
}

// ---------------------------------------------------------------------------------------------
// Command line

TEST(CommandLine, HelpDocumentsTheOptionsAndTheControlEndpoints) {
    // --help exits 0 and must name every option, the script line format and each control endpoint.
    RunResult result = run_simulator({"--help"});
    EXPECT_EQ(result.code, 0);
    for (const char* text : {"--port",
                             "--device-dir",
                             "--auth",
                             "--heartbeat",
                             "--replay",
                             "--speed",
                             "--script",
                             "DELAY EVENTTYPE EVENTSTATE",
                             "--loop",
                             "--stall",
                             "--close-mid",
                             "--split",
                             "--jpeg",
                             "--malformed",
                             "--status",
                             "--charset",
                             "--boundary-mismatch",
                             "--http10",
                             "/sim/event",
                             "/sim/misbehave",
                             "/sim/status",
                             "/sim/wait"}) {
        EXPECT_TRUE(contains(result.out, text)) << text;
    }
}

// The arguments, the expected exit code and a text that stderr must contain.
struct Refused {
    std::vector<std::string> args;  // "{dir}" stands for a folder with prepared files
    int exit_code;
    const char* message;
};

void PrintTo(const Refused& c, std::ostream* out) {
    for (const auto& arg : c.args) *out << arg << ' ';
}

class RefusedCommandLines : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedCommandLines, ExitWithAClearMessageAndDoNotListen) {
    TempDir dir;
    dir.write("bad.script", "0 VMD active\nsoon VMD active\n");
    dir.write("empty.script", "# nothing to play\n\n");
    dir.write("bad.jsonl", "{\"content\":\"<EventNotificationAlert/>\"}\nnot json\n");
    std::vector<std::string> args = GetParam().args;
    for (auto& arg : args) {
        // Replaces the five-character "{dir}" prefix with the temporary folder, so
        // "{dir}/bad.script" becomes that folder's path plus "/bad.script".
        if (arg.rfind("{dir}", 0) == 0) arg = dir.path() + arg.substr(5);
    }
    RunResult result = run_simulator(args);
    EXPECT_EQ(result.code, GetParam().exit_code) << result.err;
    EXPECT_TRUE(contains(result.err, GetParam().message)) << result.err;
    // No "listening" on stdout shows that the simulator stopped before it served.
    EXPECT_FALSE(contains(result.out, "listening")) << result.out;
}

// Usage errors in the arguments themselves exit with 2. Errors found only when acting on
// well-formed arguments exit with 1: an address that cannot be bound, a missing folder or file,
// and bad file contents, which are reported as file:line.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCommandLines,
    ::testing::Values(
        Refused{{"--port", "70000"}, 2, "--port"}, Refused{{"--port", "abc"}, 2, "--port"},
        Refused{{"--auth", "digest"}, 2, "needs --user"}, Refused{{"--password", "pw"}, 2, "needs --user"},
        Refused{{"--user", "u", "--auth", "ntlm"}, 2, "--auth"}, Refused{{"--speed", "0"}, 2, "--speed"},
        Refused{{"--heartbeat", "-1"}, 2, "--heartbeat"}, Refused{{"--status", "42"}, 2, "status"},
        Refused{{"--loop"}, 2, "--loop"}, Refused{{"--jpeg=1"}, 2, "takes no value"},
        Refused{{"--port"}, 2, "needs a value"}, Refused{{"--frobnicate"}, 2, "unknown argument"},
        Refused{{"--bind", "not-an-address"}, 1, "--bind"},
        Refused{{"--device-dir", "/nonexistent/isapi"}, 1, "does not exist"},
        Refused{{"--script", "{dir}/missing.txt"}, 1, "cannot open"},
        Refused{{"--script", "{dir}/bad.script"}, 1, "bad.script:2:"},
        Refused{{"--script", "{dir}/empty.script"}, 1, "holds no events"},
        Refused{{"--replay", "{dir}/bad.jsonl"}, 1, "bad.jsonl:2:"}));

}  // namespace
