#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "query_pairs.hpp"

namespace onguard_sim {

// Decodes a query-string component the way ASP.NET does: "+" is a space, "%XX" a byte, and a
// "%" that starts no valid escape stays as it is. So a client that forgets to encode "+" in a
// token or a time offset gets a space where it meant a plus, as it would from a real server.
std::string aspnet_decode(std::string_view text);

// "a=1&b=x%20y" as decoded pairs, in order.
using sim_common::Query;
Query parse_query(std::string_view text);

// The value of the first pair with this name (names compared without regard to case, as
// ASP.NET does).
std::optional<std::string> query_value(const Query& query, std::string_view name);

bool iequals(std::string_view a, std::string_view b);

}  // namespace onguard_sim
