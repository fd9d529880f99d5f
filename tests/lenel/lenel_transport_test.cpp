// The gateway's OpenAccess requests against the OnGuard simulator: each request through the simulator's
// switches (401, 404, 500, no content type, a charset, a delay past the time-out) with the text and result it
// hands back, and the exact header list each request sends.
#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json.hpp"
#include "lenel_bridge.hpp"
#include "lenel_session.hpp"
#include "lenel_test_support.hpp"
#include "lenel_transport.hpp"
#include "sim_harness.hpp"

using namespace lenel;

namespace {

// Used only for the delay switch: the simulator waits 700 ms, well past this limit, so the
// time-out shows without waiting the default 3 s.
constexpr std::chrono::milliseconds kShortTimeout{300};
// Expected verbatim in the header lists below; the gateway must send this exact line.
constexpr char kAppIdHeader[] = "Application-Id: 5C2E19B4-0D73-4A8E-9F61-2B7D0C84E3A5";

// Owns one simulator process for a test; the destructor checks that it stopped cleanly and prints
// its log otherwise.
class Simulator {
  public:
    explicit Simulator(std::vector<std::string> args = {}) : process_("onguard_sim", std::move(args)) {}
    ~Simulator() { EXPECT_EQ(process_.stop(), 0) << process_.log(); }
    int port() const { return process_.port(); }
    void misbehave(const std::string& query) const {
        // reset=1 clears earlier switches first, so misbehave("") turns every switch off.
        auto r = sim_test::http_post(process_.url("/sim/misbehave?reset=1&" + query));
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // Clearing the simulator's record means a later headers_of sees only the request under test.
    void forget_requests() const {
        sim_test::HttpRequest request;
        request.url = process_.url("/sim/requests");
        request.method = "DELETE";
        sim_test::http(request);
    }
    // The header lines of each recorded request of this kind, without those libcurl adds itself.
    std::vector<std::vector<std::string>> headers_of(const std::string& kind) const {
        const zarn::test::Json list =
            zarn::test::parse_json(sim_test::http_get(process_.url("/sim/requests")).body);
        std::vector<std::vector<std::string>> out;
        for (size_t i = 0; i < json_array_size(list.get()); ++i) {
            const json_t* r = json_array_get(list.get(), i);
            // Requests of other kinds, such as those made while the gateway was built, are
            // skipped.
            if (kind != json_string_value(json_object_get(r, "kind"))) continue;
            std::vector<std::string> lines;
            const json_t* headers = json_object_get(r, "headers");
            for (size_t j = 0; j < json_array_size(headers); ++j) {
                std::string line = json_string_value(json_array_get(headers, j));
                const std::string name = line.substr(0, line.find(':'));
                // Header names are taken up to the colon, so the values of the dropped headers do
                // not matter.
                if (name == "Host" || name == "User-Agent" || name == "Accept" || name == "Content-Length")
                    continue;
                lines.push_back(line);
            }
            out.push_back(lines);
        }
        return out;
    }

  private:
    sim_test::SimProcess process_;
};

// Settings point at the simulator over plain http on its port; the password lives in the state,
// not in the settings.
std::unique_ptr<lenel_gateway_state> gateway(const Simulator& sim) {
    auto state = std::make_unique<lenel_gateway_state>();
    GatewaySettings& s = state->settings;
    s.objid = "00000b01";
    s.host = "127.0.0.1";
    s.port = std::to_string(sim.port());
    s.scheme = "http";
    s.directory = "id-1";
    s.proto_version = "1.0";
    s.user = "opuser";
    state->password = "plumstone482";
    // A default RestClient carries the 3 s limit; tests may swap in a shorter one.
    state->rest = std::make_shared<RestClient>();
    return state;
}

// A request run on a gateway that holds a session, a negotiated connection and a subscription: its result
// (0, 1 or -1) and the text handed back.
struct Outcome {
    int result;
    std::string error;
};
using Request = std::function<Outcome(lenel_gateway_state&)>;

// For calls that report an int and fill an error text.
Outcome of(int result, std::string error) {
    return {result, std::move(error)};
}
template <typename T>
Outcome of(const Result<T>& r) {
    // A Result<T> maps to 0 when it converts to true and to -1 otherwise, keeping its error text.
    return {r ? 0 : -1, r.error};
}

struct RequestCase {
    const char* kind;  // the simulator's name for it
    Request run;
    // An empty list means the request sends no headers beyond those headers_of drops.
    std::vector<std::string> headers;  // as sent (the session token shown as TOKEN)
};

std::vector<RequestCase> requests() {
    // Each case copies this accessor and reaches the client through the state it runs on, so a
    // client swapped in after setup is the one used.
    auto rest = [](lenel_gateway_state& s) -> RestClient& { return *s.rest; };
    return {
        {"version", [=](auto& s) { return of(get_version(rest(s), s.settings, false)); }, {}},
        {"directories", [=](auto& s) { return of(get_directory(rest(s), s.settings, false)); }, {}},
        {"authentication",
         [=](auto& s) { return of(log_in(rest(s), s.settings, s.password.c_str(), false)); },
         {kAppIdHeader, "Content-Type: application/json"}},
        {"session",
         [=](auto& s) {
             std::string e;
             int r = is_session_valid(s, rest(s), e);
             return of(r, e);
         },
         {kAppIdHeader, "Session-Token: TOKEN"}},
        {"negotiate",
         [=](auto& s) {
             std::string e;
             int r = sr_negotiate(s, rest(s), e);
             return of(r, e);
         },
         {}},
        {"start",
         [=](auto& s) {
             std::string e;
             int r = sr_start(s, rest(s), e);
             return of(r, e);
         },
         {}},
        {"subscription_create",
         [=](auto& s) {
             std::string e;
             int r = sr_create_subscription(s, rest(s), e);
             return of(r, e);
         },
         {kAppIdHeader, "Session-Token: TOKEN", "Content-Type: application/json"}},
        {"subscription_get",
         [=](auto& s) {
             std::string e;
             int r = is_sr_subscription_valid(s, rest(s), e);
             return of(r, e);
         },
         {kAppIdHeader, "Session-Token: TOKEN"}},
        {"subscription_delete",
         [=](auto& s) {
             std::string e;
             int r = sr_delete_subscription(s, rest(s), e);
             return of(r, e);
         },
         {kAppIdHeader, "Session-Token: TOKEN", "Content-Type: application/json"}},
    };
}

// A gateway with a session, a negotiated and connected bridge and a subscription, made while the
// simulator behaves.
std::unique_ptr<lenel_gateway_state> ready_gateway(const Simulator& sim) {
    auto state = gateway(sim);
    std::string error;
    // Order matters: the subscription needs the session token from authentication, and sr_connect
    // needs the connection from sr_negotiate.
    EXPECT_EQ(authentication(*state, *state->rest, error), 0) << error;
    EXPECT_EQ(sr_negotiate(*state, *state->rest, error), 0) << error;
    state->websocket = sr_connect(*state, error);
    EXPECT_TRUE(state->websocket) << error;
    EXPECT_EQ(sr_create_subscription(*state, *state->rest, error), 0) << error;
    return state;
}

TEST(LenelTransport, EachRequestSendsItsExactHeaders) {
    Simulator sim;
    for (const auto& request : requests()) {
        // A new gateway for each request, so an earlier request such as subscription_delete cannot
        // leave state behind.
        auto state = ready_gateway(sim);
        sim.forget_requests();
        Outcome outcome = request.run(*state);
        // Session and subscription checks may return 1, so only -1 counts as failure here.
        EXPECT_NE(outcome.result, -1) << request.kind << ": " << outcome.error;
        auto seen = sim.headers_of(request.kind);
        ASSERT_EQ(seen.size(), 1u) << request.kind;
        std::vector<std::string> expected;
        for (std::string line : request.headers) {
            if (auto at = line.find("TOKEN"); at != std::string::npos)
                line.replace(at, 5, session_token(*state).value_or("?"));
            expected.push_back(line);
        }
        EXPECT_EQ(seen[0], expected) << request.kind;
    }
}

struct FaultCase {
    const char* name;
    const char* switches;  // /sim/misbehave query, "%s" the request kind
    // Expected outcome per request kind; kinds not listed succeed (result 0).
    std::map<std::string, Outcome> expected;
};

// The texts the gateway hands back for an error status, per request kind; the subscription texts
// name the subscription id, and the authentication text ignores the status.
std::string status_texts(const std::string& kind, long status, int32_t id) {
    if (kind == "version")
        return "Could not get version information. Response code: " + std::to_string(status);
    if (kind == "directories")
        return "Could not get directory information. Response code: " + std::to_string(status);
    if (kind == "authentication") return "Could not autorizate.";
    if (kind == "session")
        return "Could not get session information. Response code: " + std::to_string(status);
    if (kind == "negotiate")
        return "Could not get signalR information. Response code: " + std::to_string(status);
    if (kind == "start")
        return "Could not start signalR communication. Response code: " + std::to_string(status);
    if (kind == "subscription_create")
        return "Could not create subscription. Response code: " + std::to_string(status);
    if (kind == "subscription_get")
        return "Could not check subscription " + std::to_string(id) +
               ". Response code: " + std::to_string(status);
    return "Could not delete subscribe for ID: '" + std::to_string(id) +
           "'. Response code: " + std::to_string(status);
}

TEST(LenelTransport, EachRequestThroughTheSimulatorsSwitches) {
    Simulator sim;
    // Kinds whose responses are read as JSON; only these check the content type, so the
    // content-type switches leave the other kinds succeeding.
    const std::vector<std::string> json_kinds = {"version",   "directories", "authentication",
                                                 "negotiate", "start",       "subscription_create"};
    struct Switch {
        const char* name;
        std::string query;  // with KIND for the request kind
    };
    const Switch switches[] = {
        {"401", "status=401&status-on=KIND"},
        {"404", "status=404&status-on=KIND"},
        {"500", "status=500&status-on=KIND"},
        {"no content type", "content-type=none&content-type-on=KIND"},
        {"charset utf-8", "content-type=charset&content-type-on=KIND"},
        {"charset UTF-8", "content-type=application%2Fjson%3B%20charset%3DUTF-8&content-type-on=KIND"},
        // A client bounded at 300 ms instead of 3 s: the same failure, without waiting seconds per request.
        {"delay past the time-out", "delay-ms=700&delay-on=KIND"},
    };
    for (const auto& request : requests()) {
        for (const auto& sw : switches) {
            SCOPED_TRACE(std::string(request.kind) + " / " + sw.name);
            auto state = ready_gateway(sim);
            const std::string name = sw.name;
            // Only this switch swaps in the 300 ms client; the others keep the 3 s one.
            if (name == "delay past the time-out") state->rest = std::make_shared<RestClient>(kShortTimeout);
            // Read before the request runs, so the expected text names the id the request used.
            const int32_t id = state->subscription_id;
            const std::string kind = request.kind;
            std::string query = sw.query;
            // KIND appears once in each query and is replaced by the request kind, e.g.
            // status=401&status-on=session.
            query.replace(query.find("KIND"), 4, kind);
            sim.misbehave(query);
            Outcome got = request.run(*state);
            // Switches are reset right after the request so the next ready_gateway is built
            // against a simulator that behaves.
            sim.misbehave("");

            Outcome want{0, ""};
            const bool is_json = std::find(json_kinds.begin(), json_kinds.end(), kind) != json_kinds.end();
            if (name == "401" || name == "404" || name == "500") {
                const long status = std::stol(name);
                want = {-1, status_texts(kind, status, id)};
                // A 401 on the session check and a 404 on the subscription check mean no longer
                // valid: they give 1 with no error text instead of -1.
                if (kind == "session" && status == 401) want = {1, ""};
                if (kind == "subscription_get" && status == 404) want = {1, ""};
            } else if (name == "no content type") {
                if (is_json) want = {-1, "Unsupported content type of response: none"};
            } else if (name == "charset utf-8") {
                if (is_json)
                    want = {-1, "Unsupported content type of response: 'application/json; charset=utf-8'"};
            } else if (name == "charset UTF-8") {
                // negotiate and start accept the upper-case UTF-8 charset, while every JSON kind
                // refuses the lower-case one.
                if (is_json && kind != "negotiate" && kind != "start")
                    want = {-1, "Unsupported content type of response: 'application/json; charset=UTF-8'"};
            } else {
                // Only the delay switch reaches this branch; the 700 ms wait exceeds the 300 ms
                // client.
                want = {-1, "Timeout was reached"};
            }
            EXPECT_EQ(got.result, want.result) << got.error;
            // Error texts are compared only for failures; results 0 and 1 may leave any text.
            if (want.result == -1) {
                EXPECT_EQ(got.error, want.error);
            }
            if (kind == "session" && got.result == 1) {
                // The session token is dropped on a 401 but kept on a 500, so a server fault
                // leaves the session in place.
                EXPECT_FALSE(session_token(*state)) << "a 401 drops the token";
            }
            if (kind == "session" && name == "500") {
                EXPECT_TRUE(session_token(*state)) << "a 500 keeps it";
            }
        }
    }
}

// Every request of the gateway is bounded at 3 s (connecting and the whole request).
TEST(LenelTransport, RequestsAreBoundedAtThreeSeconds) {
    EXPECT_EQ(RestClient().timeout(), std::chrono::seconds(3));
    EXPECT_EQ(RestClient::kTimeout, std::chrono::seconds(3));
}

// Settings that cannot make a request give the request's text without any traffic.
TEST(LenelTransport, MissingSettingsNeedNoServer) {
    lenel_gateway_state state;
    state.rest = std::make_shared<RestClient>();
    std::string error;
    // The defaults leave scheme, host and port empty, so each request fails its own check before
    // any connection; the texts differ by what each request needs.
    EXPECT_EQ(get_version(*state.rest, state.settings, false).error, "Scheme/Host/Port is invalid");
    EXPECT_EQ(get_directory(*state.rest, state.settings, false).error, "Version/Scheme/Host/Port is invalid");
    EXPECT_EQ(is_session_valid(state, *state.rest, error), -1);
    EXPECT_EQ(error, "Version/Scheme/Host/Port is invalid");
    EXPECT_EQ(sr_negotiate(state, *state.rest, error), -1);
    EXPECT_EQ(error, "Scheme/Host/Port is invalid");
    // The aggregate follows the same order as gateway() sets the members: objid, host, port,
    // scheme, directory, version and user, then two optional members.
    state.settings = {"00000b01", "127.0.0.1", "1", "http", "id-1", "3.0", "u", std::nullopt, std::nullopt};
    EXPECT_EQ(log_in(*state.rest, state.settings, "p", false).error, "Failed with authentication data.");
    // No negotiate has run, so there is no connection token and sr_connect refuses.
    EXPECT_EQ(sr_connect(state, error), nullptr);
    EXPECT_EQ(error, "Connection token/Protocol Version for SignalR is invalid");
    EXPECT_EQ(sr_create_subscription(state, *state.rest, error), -1);
    EXPECT_EQ(error, "Version/Scheme/Host/Port/Session token is invalid");
    {
        // The token is written under session_mutex, the lock that guards it in the state.
        std::lock_guard lock(state.session_mutex);
        state.session_token = "bad\r\nX-Injected: 1";
    }
    EXPECT_EQ(sr_create_subscription(state, *state.rest, error), -1) << "a token with a line end is none";
    // Such a token counts as no session: subscription creation fails, and the session check
    // reports 1 (invalid) instead of -1.
    EXPECT_EQ(is_session_valid(state, *state.rest, error), 1);
}

}  // namespace
