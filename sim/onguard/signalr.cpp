#include "signalr.hpp"

#include <cstdio>

#include "bridge.hpp"
#include "options.hpp"
#include "query.hpp"

namespace onguard_sim {

namespace {

std::string base64(const std::vector<unsigned char>& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        unsigned v = bytes[i] << 16;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
}

// A Version.Parse-like reading of "1.5": major and minor, nothing for other shapes.
std::optional<std::pair<int, int>> parse_version(const std::string& text) {
    int major = 0;
    int minor = 0;
    char rest = 0;
    if (std::sscanf(text.c_str(), "%d.%d%c", &major, &minor, &rest) != 2 || major < 0 || minor < 0)
        return std::nullopt;
    return std::pair{major, minor};
}

}  // namespace

std::string Bridge::next_cursor() {
    char text[48];
    std::snprintf(text, sizeof text, "d-%08llX-B,%llu|C,%llu|D,0", static_cast<unsigned long long>(id_),
                  static_cast<unsigned long long>(messages_), static_cast<unsigned long long>(messages_ + 1));
    ++messages_;
    return text;
}

SignalrConnection& SignalrConnections::issue() {
    // Old connections that never opened a websocket are forgotten once there are many.
    if (connections_.size() > 1000) {
        std::erase_if(connections_, [](const auto& entry) { return entry.second.bridge == 0; });
    }
    for (;;) {
        std::vector<unsigned char> bytes(94);  // 94 % 3 == 1: the text ends with "=="
        for (auto& b : bytes) b = static_cast<unsigned char>(random_());
        std::string token = base64(bytes);
        if (token.find('+') == std::string::npos || token.find('/') == std::string::npos ||
            connections_.count(token)) {
            continue;
        }
        char id[40];
        std::snprintf(id, sizeof id, "%08llx-%04llx-4%03llx-a%03llx-%012llx",
                      static_cast<unsigned long long>(random_() & 0xffffffffULL),
                      static_cast<unsigned long long>(random_() & 0xffff),
                      static_cast<unsigned long long>(random_() & 0xfff),
                      static_cast<unsigned long long>(random_() & 0xfff),
                      static_cast<unsigned long long>(random_() & 0xffffffffffffULL));
        SignalrConnection connection;
        connection.token = token;
        connection.id = id;
        auto [it, inserted] = connections_.emplace(token, std::move(connection));
        return it->second;
    }
}

SignalrConnection* SignalrConnections::find(const std::string& token) {
    auto it = connections_.find(token);
    return it == connections_.end() ? nullptr : &it->second;
}

void SignalrConnections::bridge_closed(std::uint64_t bridge) {
    // The token stays valid: a client may reconnect with it, as ASP.NET allows.
    for (auto& [token, connection] : connections_) {
        if (connection.bridge == bridge) {
            connection.bridge = 0;
            connection.started = false;
        }
    }
}

std::string parse_hubs(std::string_view connection_data, std::vector<std::string>& hubs) {
    JsonPtr list = json_parse(connection_data);
    if (!json_is_array(list.get())) return "connectionData is not a JSON list of hubs";
    std::size_t i = 0;
    json_t* element = nullptr;
    json_array_foreach(list.get(), i, element) {
        auto name = json_string_member(element, "name");
        if (!name) name = json_string_member(element, "Name");
        if (!name) return "connectionData has a hub without a name";
        if (!iequals(*name, "outbound")) return "'" + *name + "' Hub could not be resolved.";
        hubs.push_back("outbound");
    }
    return {};
}

std::string resolve_protocol(const std::optional<std::string>& client_protocol) {
    auto version = client_protocol ? parse_version(*client_protocol) : std::nullopt;
    if (!version || *version < std::pair{1, 2}) return "1.2";
    if (*version > std::pair{1, 5}) return "1.5";
    return std::to_string(version->first) + "." + std::to_string(version->second);
}

std::string negotiate_reply(const SignalrConnection& connection, const Options& options,
                            const std::string& protocol, const std::string& url) {
    JsonPtr object = json_own(json_object());
    json_object_set_new(object.get(), "Url", json_string(url.c_str()));
    json_object_set_new(object.get(), "ConnectionToken", json_string(connection.token.c_str()));
    json_object_set_new(object.get(), "ConnectionId", json_string(connection.id.c_str()));
    json_object_set_new(
        object.get(), "KeepAliveTimeout",
        options.keep_alive_timeout_seconds > 0 ? json_real(options.keep_alive_timeout_seconds) : json_null());
    json_object_set_new(object.get(), "DisconnectTimeout", json_real(30.0));
    json_object_set_new(object.get(), "ConnectionTimeout", json_real(options.connection_timeout_seconds));
    json_object_set_new(object.get(), "TryWebSockets", json_true());
    json_object_set_new(object.get(), "ProtocolVersion", json_string(protocol.c_str()));
    json_object_set_new(object.get(), "TransportConnectTimeout", json_real(5.0));
    json_object_set_new(object.get(), "LongPollDelay", json_real(0.0));
    return json_text(object.get());
}

std::string init_message(Bridge& bridge) {
    JsonPtr object = json_own(json_object());
    json_object_set_new(object.get(), "C", json_string(bridge.next_cursor().c_str()));
    json_object_set_new(object.get(), "S", json_integer(1));
    json_object_set_new(object.get(), "M", json_array());
    return json_text(object.get());
}

std::string client_call(Bridge& bridge, const char* method, json_t* arguments) {
    JsonPtr call = json_own(json_object());
    json_object_set_new(call.get(), "H", json_string("Outbound"));
    json_object_set_new(call.get(), "M", json_string(method));
    json_object_set(call.get(), "A", arguments);
    JsonPtr object = json_own(json_object());
    json_object_set_new(object.get(), "C", json_string(bridge.next_cursor().c_str()));
    json_object_set_new(object.get(), "M", json_pack("[O]", call.get()));
    return json_text(object.get());
}

}  // namespace onguard_sim
