#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace onguard_sim {

struct Options;
class Bridge;

// One SignalR connection, from negotiate on: its token, and the websocket that carries it.
struct SignalrConnection {
    std::string token;         // base64, with "+", "/" and "=" in it, as ASP.NET's protected tokens have
    std::string id;            // the ConnectionId
    std::uint64_t bridge = 0;  // the open websocket; 0 when none
    bool started = false;
};

class SignalrConnections {
  public:
    SignalrConnection& issue();
    SignalrConnection* find(const std::string& token);
    void bridge_closed(std::uint64_t bridge);

  private:
    std::map<std::string, SignalrConnection> connections_;
    std::mt19937_64 random_{std::random_device{}()};
};

// Hub names (lower case) of a connectionData value such as [{"name":"Outbound"}]; the reason
// when the value is not such a list or names a hub other than Outbound.
std::string parse_hubs(std::string_view connection_data, std::vector<std::string>& hubs);

// The protocol version a server answers to a clientProtocol: the client's, kept within the
// versions ASP.NET SignalR 2 speaks (1.2 to 1.5).
std::string resolve_protocol(const std::optional<std::string>& client_protocol);

std::string negotiate_reply(const SignalrConnection& connection, const Options& options,
                            const std::string& protocol, const std::string& url);

// {"C":cursor,"S":1,"M":[]}: the first message of a websocket that has connected.
std::string init_message(Bridge& bridge);
// {"C":cursor,"M":[{"H":"Outbound","M":method,"A":arguments}]}: a call of a client method.
std::string client_call(Bridge& bridge, const char* method, json_t* arguments);

}  // namespace onguard_sim
