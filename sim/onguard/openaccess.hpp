#pragma once

#include "http_types.hpp"

namespace onguard_sim {

class SimulatedServer;

// Answers an OpenAccess REST request (every kind but the event bridge's) after the checks a
// real server makes: the version parameter, the Application-Id and Session-Token headers and
// the JSON body of a POST.
Reply answer_openaccess(SimulatedServer& server, RequestKind kind, const Request& request,
                        const Target& target);

}  // namespace onguard_sim
