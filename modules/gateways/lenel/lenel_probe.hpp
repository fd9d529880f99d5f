// The probe's pure parts: the CLI command's words turned into named probe arguments, those arguments turned
// into a request, and the text the command prints for the result attributes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lenel_handles.hpp"
#include "lenel_state.hpp"
#include "zarn/config.h"

namespace lenel {

inline constexpr char kProbeCommand[] = "gateway probe lenel";
extern const char kProbeUsage[];

using ProbeArguments = std::vector<std::pair<std::string, std::string>>;

// The URL's scheme must be exactly "http" or "https".
bool probe_scheme_ok(const char* scheme) noexcept;

// The arguments the words after the URL give (argv holds the whole command: "gateway", "probe", "lenel",
// URL, ...): 4 words ask for the directories; 7 log in with an OIDC token; 8 with user and password; 9 add
// the acknowledgement history's start. Other counts give none, so the probe reports an empty command.
ProbeArguments probe_word_arguments(int argc, const char* const* argv);

// What the probe is asked to do, read from its argument list.
struct ProbeRequest {
    std::string cmd;
    GatewaySettings settings;
    std::optional<std::string> password;  // plain text, as given
};
// Nothing (with `error`) when host, port, scheme or command is missing.
std::optional<ProbeRequest> probe_request(const zarn_variable* args, std::string& error);

// "Attrs:\n" and "   NAME: 'value'\n" for every result attribute, in order.
std::string attrs_output(const zarn_variable* attrs);

}  // namespace lenel
