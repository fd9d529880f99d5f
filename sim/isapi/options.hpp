#pragma once

#include <string>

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

struct CommandLine {
    Options options;
    bool help = false;
    std::string error;  // empty when the command line is usable
};

CommandLine parse_command_line(int argc, char** argv);

// The --help text.
const char* usage_text();

}  // namespace isapi_sim
