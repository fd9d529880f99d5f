#include "eventbridge.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include "log.hpp"
#include "simulated_server.hpp"

namespace onguard_sim {

namespace {

constexpr const char* kBridgeUrl = "/api/access/onguard/openaccess/eventbridge";

// ASP.NET SignalR answers protocol errors with 400 and a plain text.
Reply protocol_error(std::string text) {
    return Reply{400, std::move(text), std::string("text/plain; charset=utf-8")};
}

struct Checked {
    std::optional<Reply> refusal;
    SignalrConnection* connection = nullptr;
    std::vector<std::string> hubs;
};

// The checks that connect, start and abort share: transport, token and hub list.
Checked check_connection(SimulatedServer& server, const Target& target) {
    Checked out;
    auto transport = query_value(target.query, "transport");
    if (!transport || !iequals(*transport, "webSockets")) {
        out.refusal = protocol_error("Protocol error: Unknown transport.");
        return out;
    }
    auto token = query_value(target.query, "connectionToken");
    if (!token || token->empty()) {
        out.refusal = protocol_error("Protocol error: Missing connection token.");
        return out;
    }
    out.connection = server.connections().find(*token);
    if (!out.connection) {
        log_line("unknown connection token '%s' (a '+' that was not encoded reads as a space)",
                 token->c_str());
        out.refusal = protocol_error("The ConnectionId is in the incorrect format.");
        return out;
    }
    if (auto data = query_value(target.query, "connectionData")) {
        if (auto why = parse_hubs(*data, out.hubs); !why.empty()) {
            out.refusal = Reply{500, why, std::string("text/plain; charset=utf-8")};
        }
    }
    return out;
}

}  // namespace

Reply answer_eventbridge(SimulatedServer& server, RequestKind kind, const Request& request,
                         const Target& target) {
    if (kind == RequestKind::ping) return json_reply(200, R"({"Response":"pong"})", kSignalrJson);
    if (kind == RequestKind::negotiate) {
        std::vector<std::string> hubs;
        if (auto data = query_value(target.query, "connectionData")) {
            if (auto why = parse_hubs(*data, hubs); !why.empty()) {
                return Reply{500, why, std::string("text/plain; charset=utf-8")};
            }
        }
        const SignalrConnection& connection = server.connections().issue();
        const std::string protocol = resolve_protocol(query_value(target.query, "clientProtocol"));
        return json_reply(200, negotiate_reply(connection, server.options(), protocol, kBridgeUrl),
                          kSignalrJson);
    }
    Checked checked = check_connection(server, target);
    if (checked.refusal) return *checked.refusal;
    if (kind == RequestKind::start) {
        if (checked.connection->bridge == 0) {
            return protocol_error("The connection has no open websocket; connect before start.");
        }
        checked.connection->started = true;
        return json_reply(200, R"({"Response":"started"})", kSignalrJson);
    }
    // abort: the client ends the connection.
    if (checked.connection->bridge != 0) {
        std::uint64_t bridge = checked.connection->bridge;
        log_line("abort of bridge %llu", static_cast<unsigned long long>(bridge));
        server.close_bridge(bridge, "aborted by the client");
    }
    return Reply{200, "", std::nullopt};
}

ConnectCheck check_connect(SimulatedServer& server, const Request& request, const Target& target) {
    ConnectCheck out;
    Checked checked = check_connection(server, target);
    if (checked.refusal) {
        out.refusal = checked.refusal;
        return out;
    }
    if (!boost::beast::websocket::is_upgrade(request)) {
        out.refusal = protocol_error("Not a valid websocket request.");
        return out;
    }
    out.token = checked.connection->token;
    out.joined_outbound = !checked.hubs.empty();
    return out;
}

}  // namespace onguard_sim
