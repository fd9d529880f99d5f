#include "lenel_probe.hpp"

#include <cstring>

namespace lenel {

const char kProbeUsage[] =
    "Usage: gateway probe lenel <url> <version> (<user> <pass> / <oidc_token>) <dir_id> \n"
    "       Probe Lenel gateway\n"
    "       Example: gateway probe lenel http://192.0.2.10:8080 # Get version and directory\n"
    "       Example: gateway probe lenel http://192.0.2.10:8080 2.0 5C2E19B4-0D73-4A8E-9F61-2B7D0C84E3A5 "
    "id-1 # "
    "Authentication with token\n"
    "       Example: gateway probe lenel http://192.0.2.10:8080 1.0 opuser plumstone482 id-1 # "
    "Authentication "
    "with credentials\n"
    "       Example: gateway probe lenel http://192.0.2.10:8080 1.0 opuser plumstone482 id-1 "
    "2023-05-04T09:00:00-04:00\n";

bool probe_scheme_ok(const char* scheme) noexcept {
    return scheme && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
}

ProbeArguments probe_word_arguments(int argc, const char* const* argv) {
    ProbeArguments args;
    switch (argc) {
        case 4:
            args = {{"cmd", "get_directories"}};
            break;
        case 7:
            args = {{"version", argv[4]},
                    {"cmd", "get_devices_and_events"},
                    {"oidc_token", argv[5]},
                    {"directory_id", argv[6]}};
            break;
        case 8:
        case 9:
            args = {{"version", argv[4]},
                    {"cmd", "get_devices_and_events"},
                    {"user", argv[5]},
                    {"password", argv[6]},
                    {"directory_id", argv[7]}};
            if (argc == 9) args.emplace_back("timestamp", argv[8]);
            break;
        default:
            break;
    }
    return args;
}

std::optional<ProbeRequest> probe_request(const zarn_variable* args, std::string& error) {
    auto text = [&](const char* name) -> std::optional<std::string> {
        const char* value = zarn_variable_find(args, name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    ProbeRequest request;
    auto host = text("host"), port = text("port"), scheme = text("scheme"), cmd = text("cmd");
    if (!host || !port || !scheme || !cmd) {
        error = "Failed in connection. Hostname, port number, scheme or command are empty.";
        return std::nullopt;
    }
    request.cmd = *cmd;
    GatewaySettings& s = request.settings;
    s.host = *host;
    s.port = *port;
    s.scheme = *scheme;
    s.user = text("user");
    s.directory = text("directory_id").value_or("");
    s.proto_version = text("version").value_or("");
    s.oidc_token = text("oidc_token");
    s.probe_timestamp = text("timestamp");
    request.password = text("password");
    return request;
}

std::string attrs_output(const zarn_variable* attrs) {
    std::string out = "Attrs:\n";
    for (const zarn_variable* v = attrs; v; v = v->next) {
        out += "   ";
        out += or_null_text(v->name);
        out += ": '";
        out += or_null_text(v->value);
        out += "'\n";
    }
    return out;
}

}  // namespace lenel
