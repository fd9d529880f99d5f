#pragma once

#include <string>
#include <utility>
#include <vector>

#include "catalogue.hpp"
#include "command_line.hpp"
#include "faults.hpp"
#include "timestamps.hpp"

namespace onguard_sim {

// The application id that the gateway sends; accepted unless --application-id says otherwise.
inline constexpr const char* kGatewayApplicationId = "5C2E19B4-0D73-4A8E-9F61-2B7D0C84E3A5";

struct Directory {
    std::string id;
    std::string name;
};

struct Options {
    unsigned short port = 0;
    std::string bind = "127.0.0.1";
    bool https = false;
    std::string cert_file;  // with key_file: the certificate to serve; else one is made at start
    std::string key_file;

    std::string user = "opuser";
    std::string password = "plumstone482";
    std::vector<Directory> directories;  // empty: one built-in directory "id-1"
    std::vector<std::string> oidc_tokens;
    std::vector<std::string> application_ids;  // empty: the gateway's
    std::string api_version = "2.0";           // the newest protocol version served
    std::string product_version = "8.0.200.17";
    std::string login_warning;
    double session_timeout_seconds = 1800;

    double keep_alive_timeout_seconds = 20;  // 0: no keep-alives (negotiate says null)
    double connection_timeout_seconds = 110;
    UtcOffset utc_offset;
    double clock_offset_seconds = 0;  // the server's clock against the machine's (negative: behind)

    std::string catalogue_file;
    CatalogueSize catalogue_size;
    std::string events_file;

    Faults faults;
};

using CommandLine = sim_common::CommandLine<Options>;

CommandLine parse_command_line(int argc, char** argv);

// The --help text.
const char* usage_text();

// Loads what the options name, listens, and serves until SIGINT or SIGTERM (server.cpp). Returns
// the exit code; throws std::runtime_error with a readable reason when the simulator cannot start.
int serve(Options options);

}  // namespace onguard_sim
