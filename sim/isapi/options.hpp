#pragma once

#include <string>

#include "command_line.hpp"
#include "faults.hpp"

namespace isapi_sim {

enum class AuthMode { none, basic, digest, any };

struct Options {
    unsigned short port = 0;
    std::string bind = "127.0.0.1";
    std::string device_dir;  // empty: the built-in device
    std::string user;
    std::string password;
    AuthMode auth = AuthMode::none;
    double heartbeat_seconds = 10.0;  // 0: no heartbeat
    std::string replay_file;
    std::string script_file;
    double speed = 1.0;
    bool loop = false;
    Faults faults;
};

using CommandLine = sim_common::CommandLine<Options>;

CommandLine parse_command_line(int argc, char** argv);

// The --help text.
const char* usage_text();

// Loads what the options name, listens, and serves until SIGINT or SIGTERM (server.cpp). Returns
// the exit code; throws std::runtime_error with a readable reason when the simulator cannot start.
int serve(Options options);

}  // namespace isapi_sim
