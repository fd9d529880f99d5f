// The gateway's probe over the REST client (what an OnGuard server offers: version and directories, and after
// a log-in its devices, event categories and acknowledgement history) and the CLI command
// "gateway probe lenel" that prints it.
#pragma once

#include <optional>
#include <string>

#include "lenel_catalogue.hpp"
#include "lenel_state.hpp"
#include "lenel_transport.hpp"
#include "zarn/config.h"
#include "zarn/discovery.h"

namespace lenel {

// The catalogue listings of a logged-in session, each as one JSON array text.
// "DEVICES": panels, readers, alarm inputs, then alarm outputs.
Result<std::string> get_devices(RestClient& rest, const GatewaySettings& settings,
                                const std::optional<std::string>& token);
// "EVENT_CATEGORIES": the event subtypes.
Result<std::string> get_events(RestClient& rest, const GatewaySettings& settings,
                               const std::optional<std::string>& token);
// "ACK_EVENTS": acknowledgements made since the settings' probe timestamp.
Result<std::string> get_alarm_ack_history(RestClient& rest, const GatewaySettings& settings,
                                          const std::optional<std::string>& token);

// Answers a probe request from its named arguments. Always returns the new item (null only without memory);
// on failure *error holds a host text and the item keeps what was appended before.
zarn_discovery_item* gateway_probe(zarn_variable* args, char** error);

// Runs "gateway probe lenel <url> [...]" (argv: the command's words first). 0, 1 without a URL, 2 on a
// failure (printed).
int run_probe_command(int fd, int argc, const char* const* argv);

}  // namespace lenel
