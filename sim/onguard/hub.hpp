#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace onguard_sim {

class SimulatedServer;
class Bridge;

// Answers one text that a client sent on a bridge: a hub invocation such as
// {"H":"outbound","M":"ModifySubscription","A":[...],"I":2}. Returns the texts to send back, in
// order: the reply {"I":"2","R":...} or {"I":"2","E":...} ("I" as a text, as ASP.NET writes
// it), and after a successful ModifySubscription the OnConnectionToMessageBusEstablished call.
std::vector<std::string> handle_hub_text(SimulatedServer& server, Bridge& bridge, std::string_view text);

}  // namespace onguard_sim
