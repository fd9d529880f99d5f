// The event bridge: set-up URLs and replies, the texts the gateway sends, and the parser of every text that
// arrives on the websocket with the event rule.
#include <gtest/gtest.h>

#include "lenel_signalr.hpp"
#include "lenel_test_support.hpp"

using namespace lenel;
using lenel_test::LogCapture;

namespace {

constexpr char kDevices[] = R"({"007/012/000":["cam-a"]})";
constexpr char kEvents[] = R"({"004/013":{"type":"ALERT"}})";

std::string live_event(long long timestamp_ms, const std::string& extra = "") {
    std::string text =
        R"({"alarm_ack_blue_channel":0,"alarm_ack_green_channel":0,"alarm_ack_red_channel":0,)"
        R"("alarm_blue_channel":0,"alarm_green_channel":0,"alarm_red_channel":0,"alarm_priority":1,)"
        R"("controller_name":"Panel 7","controller_id":7,"device_id":12,"subdevice_id":0,)"
        R"("event_type":4,"event_subtype":13,"serial_number":5,)"
        R"("alarm_name":"Door Forced Open","alarm_must_acknowledge":true,"timestamp":)" +
        std::to_string(timestamp_ms);
    if (!extra.empty()) text += "," + extra;
    return text + "}";
}

std::string message_list(const std::vector<std::string>& events) {
    std::string text = R"({"C":"d-1,0|B,0|C,1","M":[{"H":"Outbound","M":"OnBusinessEventReceived","A":[)";
    for (size_t i = 0; i < events.size(); ++i) text += (i ? "," : "") + events[i];
    return text + "]}]}";
}

GatewaySettings settings(const char* scheme = "http") {
    GatewaySettings s;
    s.objid = "00000b01";
    s.scheme = scheme;
    s.host = "192.0.2.7";
    s.port = "8080";
    s.proto_version = "1.0";
    return s;
}

Reply json_reply(const std::string& body, long status = 200,
                 std::optional<std::string> type = "application/json") {
    return Reply{status, std::move(type), body};
}

TEST(LenelSignalR, Urls) {
    EXPECT_EQ(negotiate_url(settings()),
              "http://192.0.2.7:8080/api/access/onguard/openaccess/eventbridge/negotiate?clientProtocol=1.0&"
              "connectionData=%5B%7B%22name%22%3A%22Outbound%22%7D%5D");
    EXPECT_EQ(connect_url(settings("https"), "1.5", "a%2Bb%2Fc%3D"),
              "wss://192.0.2.7:8080/api/access/onguard/openaccess/eventbridge/connect?clientProtocol=1.5&"
              "connectionData=%5B%7B%22name%22%3A%22Outbound%22%7D%5D&connectionToken=a%2Bb%2Fc%3D&tid=7&"
              "transport=webSockets");
    EXPECT_EQ(connect_url(settings("http"), "1.5", "t").substr(0, 5), "ws://");
    EXPECT_EQ(connect_url(settings("HTTPS"), "1.5", "t").substr(0, 5), "ws://");
    EXPECT_EQ(
        start_url(settings(), "1.5", "t"),
        "http://192.0.2.7:8080/api/access/onguard/openaccess/eventbridge/start?clientProtocol=1.5&"
        "connectionData=%5B%7B%22name%22%3A%22Outbound%22%7D%5D&connectionToken=t&transport=webSockets");
    EXPECT_EQ(subscriptions_url(settings()),
              "http://192.0.2.7:8080/api/access/onguard/openaccess/event_subscriptions?version=1.0");
    EXPECT_EQ(subscription_url(settings(), 17),
              "http://192.0.2.7:8080/api/access/onguard/openaccess/event_subscriptions/17?version=1.0");
}

TEST(LenelSignalR, NegotiateReplies) {
    const std::string good =
        R"({"Url":"/x","ConnectionToken":"AQAAANCMnd8B+/x=","ConnectionId":"c","KeepAliveTimeout":20.0,)"
        R"("DisconnectTimeout":30.0,"ConnectionTimeout":110.0,"TryWebSockets":true,"ProtocolVersion":"1.5",)"
        R"("TransportConnectTimeout":5.0,"LongPollDelay":0.0})";
    auto ok = parse_negotiate_reply(json_reply(good));
    ASSERT_TRUE(ok) << ok.error;
    EXPECT_EQ(ok.value->connection_token, "AQAAANCMnd8B%2B%2Fx%3D");
    EXPECT_EQ(ok.value->protocol_version, "1.5");
    EXPECT_EQ(ok.value->timeout, 110);
    auto charset = parse_negotiate_reply(json_reply(good, 200, "application/json; charset=UTF-8"));
    EXPECT_TRUE(charset) << charset.error;
    auto integer = parse_negotiate_reply(json_reply(
        R"({"ConnectionToken":"t","ProtocolVersion":"1.5","TryWebSockets":true,"ConnectionTimeout":7})"));
    ASSERT_TRUE(integer);
    EXPECT_EQ(integer.value->timeout, 7);

    const struct {
        Reply reply;
        const char* error;
    } failures[] = {
        {json_reply(good, 500), "Could not get signalR information. Response code: 500"},
        {json_reply(good, 200, "text/html"), "Unsupported content type of response: 'text/html'"},
        {json_reply(good, 200, "application/json; charset=utf-8"),
         "Unsupported content type of response: 'application/json; charset=utf-8'"},
        {json_reply(good, 200, std::nullopt), "Unsupported content type of response: none"},
        {json_reply("[1]"), "Cannot process request: '[1]'. It's not a json."},
        {json_reply(R"({"ProtocolVersion":"1.5"})"), "Failed to get connection token of SignalR"},
        {json_reply(R"({"ConnectionToken":5,"ProtocolVersion":"1.5"})"),
         "Failed to get connection token of SignalR"},
        {json_reply(R"({"ConnectionToken":"t"})"), "Failed to get protocol version of signalR"},
        {json_reply(R"({"ConnectionToken":"t","ProtocolVersion":"1.5"})"),
         "Failed to get TryWebSockets of SignalR"},
        {json_reply(R"({"ConnectionToken":"t","ProtocolVersion":"1.5","TryWebSockets":false})"),
         "Supporting only WebSocket"},
        {json_reply(R"({"ConnectionToken":"t","ProtocolVersion":"1.5","TryWebSockets":true})"),
         "Failed to get ConnectionTimeout of SignalR"},
        {json_reply(
             R"({"ConnectionToken":"t","ProtocolVersion":"1.5","TryWebSockets":true,"ConnectionTimeout":0})"),
         "ConnectionTimeout of SignalR is not a positive number: 0"},
        {json_reply(
             R"({"ConnectionToken":"t","ProtocolVersion":"1.5","TryWebSockets":true,"ConnectionTimeout":-5.0})"),
         "ConnectionTimeout of SignalR is not a positive number: -5.0"},
        {json_reply(
             R"({"ConnectionToken":"t","ProtocolVersion":"1.5","TryWebSockets":true,"ConnectionTimeout":"110"})"),
         "ConnectionTimeout of SignalR is not a positive number: \"110\""},
        {json_reply(
             R"({"ConnectionToken":"t","ProtocolVersion":"1.5","TryWebSockets":true,"ConnectionTimeout":0.5})"),
         "ConnectionTimeout of SignalR is not a positive number: 0.5"},
    };
    for (const auto& f : failures) {
        auto result = parse_negotiate_reply(f.reply);
        EXPECT_FALSE(result) << f.error;
        EXPECT_EQ(result.error, f.error);
    }
    // A long body that is not JSON is cut at 255 characters.
    auto long_body = parse_negotiate_reply(json_reply(std::string(400, 'x')));
    EXPECT_EQ(long_body.error.size(), 255u);
}

TEST(LenelSignalR, StartAndSubscriptionReplies) {
    EXPECT_FALSE(check_start_reply(json_reply(R"({"Response":"started"})")));
    EXPECT_FALSE(
        check_start_reply(json_reply(R"({"Response":"started"})", 200, "application/json; charset=UTF-8")));
    const struct {
        Reply reply;
        const char* error;
    } starts[] = {
        {json_reply(R"({"Response":"Started"})"), "Response on starting isn't correct: Started"},
        {json_reply(R"({"Response":1})"), "Response on starting isn't correct: 1"},
        {json_reply(R"({})"), "Failed to get response answer of SignalR"},
        {json_reply(R"({"Response":"started"})", 404),
         "Could not start signalR communication. Response code: 404"},
    };
    for (const auto& s : starts) EXPECT_EQ(check_start_reply(s.reply).value_or(""), s.error);

    auto id = parse_subscription_reply(json_reply(R"({"id":42,"filter":"x"})"));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id.value, 42);
    EXPECT_EQ(
        parse_subscription_reply(json_reply(R"({"id":42})", 200, "application/json; charset=UTF-8")).error,
        "Unsupported content type of response: 'application/json; charset=UTF-8'");
    EXPECT_EQ(parse_subscription_reply(json_reply(R"({"Id":42})")).error,
              "The subscription ID wasn't received");
    EXPECT_EQ(parse_subscription_reply(json_reply(R"({"id":"42"})")).error,
              "The subscription ID wasn't received");
    EXPECT_EQ(parse_subscription_reply(json_reply("{}", 401)).error,
              "Could not create subscription. Response code: 401");

    LogCapture log;
    std::string error;
    EXPECT_EQ(subscription_check_result(200, 5, error), 0);
    EXPECT_EQ(subscription_check_result(404, 5, error), 1);
    EXPECT_TRUE(log.logged("Subscription id is invalid: 5\n"));
    EXPECT_EQ(subscription_check_result(500, 5, error), -1);
    EXPECT_EQ(error, "Could not check subscription 5. Response code: 500");
}

TEST(LenelSignalR, ModifySubscriptionText) {
    EXPECT_EQ(
        modify_subscription_text("TOKEN-1", 42),
        R"({"I": 2, "H": "outbound", "M": "ModifySubscription","A":[{"SessionToken":"TOKEN-1", )"
        R"("ApplicationId":"5C2E19B4-0D73-4A8E-9F61-2B7D0C84E3A5"},{"filter": "business_event_class eq )"
        R"('hardware_event'", "is_durable": true, "Id": 42}]})");
    // A token with a quote stays one member of valid JSON.
    Json parsed = lenel_test::parse(modify_subscription_text("a\"b\\c", -1));
    ASSERT_TRUE(parsed);
    const zarn_json* first = zarn_json_array_get(member(parsed.get(), "A"), 0);
    EXPECT_STREQ(member_text(first, "SessionToken"), "a\"b\\c");
    EXPECT_EQ(zarn_json_object_size(first), 2u);
    EXPECT_TRUE(lenel_test::parse(kSubscriptionBody));
}

struct Parsed {
    int result;
    int32_t save;
};
Parsed parse_text(lenel_gateway_state& state, const std::string& text) {
    int32_t save = 0;
    int result = sr_parse_msg(state, text.c_str(), save);
    return {result, save};
}

TEST(LenelSignalR, MessageCases) {
    const struct {
        std::string text;
        int result;
        int32_t save;
        std::vector<std::string> lines;  // ERROR and WARNING lines, in order
    } cases[] = {
        {"{}", 0, 0, {}},
        {"not json", -1, 0, {"Cannot process request: 'not json'. It's not a json."}},
        {"[1,2]", -1, 0, {"Cannot process request: '[1,2]'. It's not a json."}},
        {R"({"E":"Hub failure","I":"2"})", -1, 0, {"Server sent error: Hub failure"}},
        {R"({"I":"2"})",
         -1,
         0,
         {"Failed to parse response from websocket server", R"(Failed to parse response: {"I":"2"})"}},
        {R"({"I":"2","R":{}})",
         -1,
         0,
         {"Failed to parse id of subscription", R"(Failed to parse response: {"I":"2","R":{}})"}},
        {R"({"I":"2","R":{"id":"x"}})",
         -1,
         0,
         {"Failed to parse id of subscription", R"(Failed to parse response: {"I":"2","R":{"id":"x"}})"}},
        {R"({"I":"2","R":{"id":7}})", 0, 0, {}},                  // the same id: nothing to save
        {R"({"I":"2","R":{"id":8}})", 0, 1, {}},                  // another id replaces it
        {R"({"C":"d-1","I":"2","R":{"id":8},"M":5})", 0, 1, {}},  // a reply, even with a message id
        {R"({"C":"s-0","S":1,"M":[]})", 0, 0, {}},
        {R"({"C":"d-1","M":[]})", 0, 1, {}},
        {R"({"C":"d-1"})", -1, 0, {"Failed to parse M array", "Failed to parse msg"}},
        {R"({"C":"d-1","M":{}})", -1, 0, {"Failed to parse M array", "Failed to parse msg"}},
        {R"({"C":"d-1","M":[5]})", -1, 0, {"Failed to parse list of events", "Failed to parse msg"}},
        {R"({"C":"d-1","M":[{"H":"Outbound"}]})",
         -1,
         0,
         {"Failed to parse method name of message", "Failed to parse msg"}},
        {R"({"C":"d-1","M":[{"M":"Other"}]})",
         -1,
         0,
         {"Unknown method name of message: Other", "Failed to parse msg"}},
        {R"({"C":"d-1","M":[{"M":"OnBusinessEventReceived"}]})",
         -1,
         0,
         {"Failed to parse array of events", "Failed to parse msg"}},
        {R"({"C":"d-1","M":[{"M":"OnConnectionToMessageBusEstablished"},{"M":"Other"}]})", 0, 0, {}},
        {R"({"C":"d-1","M":[{"M":"OnExceptionRaised","A":["boom"]},{"M":"Other"}]})",
         0,
         0,
         {R"(Called when an exception is raised: '"OnExceptionRaised"')"}},
    };
    for (const auto& c : cases) {
        auto state = lenel_test::make_state(kDevices, kEvents);
        state->subscription_id = 7;
        LogCapture log;
        auto p = parse_text(*state, c.text);
        EXPECT_EQ(p.result, c.result) << c.text;
        EXPECT_EQ(p.save, c.save) << c.text;
        std::vector<std::string> lines;
        for (const auto& line : log.lines())
            if (line.find("ERROR[") != std::string::npos || line.find("WARNING[") != std::string::npos)
                lines.push_back(line.substr(line.find(": ", line.find("] ", line.find("] ") + 2)) + 2));
        EXPECT_EQ(lines, c.lines) << c.text;
    }
    auto state = lenel_test::make_state(kDevices, kEvents);
    parse_text(*state, R"({"I":"2","R":{"id":8}})");
    EXPECT_EQ(state->subscription_id, 8);
}

TEST(LenelSignalR, EventRuleThroughMessages) {
    auto state = lenel_test::make_state(kDevices, kEvents);
    state->window.saved_time = state->window.last_event_time = 1000;
    LogCapture log;
    lenel_test::captured_pushes().clear();
    // The first event after a restart only moves the time; the same time again is skipped.
    EXPECT_EQ(parse_text(*state, message_list({live_event(1005000)})).result, 0);
    EXPECT_EQ(parse_text(*state, message_list({live_event(1005999)})).result, 0);
    EXPECT_TRUE(lenel_test::captured_pushes().empty());
    // A newer one fixes the catch-up end and is translated, like every one after it.
    auto p = parse_text(*state, message_list({live_event(1006000), live_event(1007500)}));
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.save, 1);
    EXPECT_EQ(state->window.catchup_end, 1005);
    EXPECT_EQ(state->window.last_event_time, 1007);
    ASSERT_EQ(lenel_test::captured_pushes().size(), 2u);
    EXPECT_EQ(lenel_test::classifier_value(lenel_test::captured_pushes()[0].get(), "TIMESTAMP"), "1006");
    EXPECT_EQ(lenel_test::classifier_value(lenel_test::captured_pushes()[1].get(), "TIMESTAMP"), "1007");
    // A message list with the bus notice first handles none of its events.
    lenel_test::captured_pushes().clear();
    p = parse_text(*state, R"({"C":"d","M":[{"M":"OnConnectionToMessageBusEstablished"},)"
                           R"({"M":"OnBusinessEventReceived","A":[)" +
                               live_event(1009000) + "]}]}");
    EXPECT_EQ(p.save, 0);
    EXPECT_TRUE(lenel_test::captured_pushes().empty());
    EXPECT_EQ(state->window.last_event_time, 1007);
}

TEST(LenelSignalR, RefusedEventsAreSkipped) {
    const struct {
        std::string event;
        const char* line;
    } cases[] = {
        {live_event(0, R"("timestamp":"1006000")"), "Failed to parse timestamp of event"},
        {live_event(0, R"("timestamp":1006000.5)"), "Failed to parse timestamp of event"},
        {R"({"alarm_name":"x","alarm_must_acknowledge":true})", "Failed to parse timestamp of event"},
        {live_event(-5000), "Time of event out of range: -5000"},
        {live_event(253402300800000LL), "Time of event out of range: 253402300800000"},
        {live_event(1006000, R"("alarm_name":7)"), "Failed to parse alarm name of event"},
        {R"({"timestamp":1006000,"alarm_must_acknowledge":true})", "Failed to parse alarm name of event"},
        {R"({"timestamp":1006000,"alarm_name":"x"})", "Failed to parse alarm_must_acknowledge of event"},
        {R"({"timestamp":1006000,"alarm_name":"x","alarm_must_acknowledge":true})", "Failed to parse event"},
        {"42", "Failed to parse event from array"},
    };
    for (const auto& c : cases) {
        auto state = lenel_test::make_state(kDevices, kEvents);
        state->window.saved_time = 1000;
        state->window.last_event_time = 1005;  // the window is open: every newer event is taken
        LogCapture log;
        lenel_test::captured_pushes().clear();
        auto p = parse_text(*state, message_list({c.event, live_event(1008000)}));
        EXPECT_EQ(p.result, 0) << c.event;
        EXPECT_EQ(p.save, 1) << c.event;
        EXPECT_TRUE(log.logged(c.line)) << c.event;
        EXPECT_EQ(lenel_test::captured_pushes().size(), 1u) << c.event;  // the next event is still handled
    }
}

}  // namespace
