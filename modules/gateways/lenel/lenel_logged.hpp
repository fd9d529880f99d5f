// Catch-up: the events OnGuard logged while the gateway was away, read back page by page and translated like
// live ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lenel_catalogue.hpp"
#include "lenel_reply.hpp"
#include "lenel_state.hpp"

namespace lenel {

// Why a logged timestamp was refused.
enum class TimestampError { none, malformed, out_of_range };

// The instant of a logged timestamp "YYYY-MM-DDTHH:MM:SS[.fraction][Z|+HH:MM|-HH:MM|+HHMM|+HH]", read as UTC
// plus its offset whatever the process's zone. Refused: shorter than 19 characters, anything unreadable or
// trailing, an instant outside 1970..9999.
std::optional<int64_t> parse_logged_timestamp(std::string_view text, TimestampError* why = nullptr);

// "YYYY-MM-DDTHH:MM:SS" of an instant, in UTC.
std::string utc_text(int64_t seconds);

// The logged-events URL of the catch-up window from the second `start` through the whole second `end`
// (its fractions included), without its page query.
std::string logged_events_url(const GatewaySettings& settings, int64_t start, int64_t end);

// Translates the events of one page of logged events. An event that cannot be read is logged and skipped. The
// page's item count, or -1 after logging when the page itself cannot be read.
long handle_logged_events_page(lenel_gateway_state& state, const Reply& reply);

// Fetches and translates every event logged from the saved time to the catch-up end (both included), page by
// page, checking the stop flag between pages. Only a complete window marks the catch-up as fetched (so the
// state file's TIME may move past it). 0 (also when stopped), or -1 after logging.
int get_logged_events(lenel_gateway_state& state, const FetchFn& fetch);

}  // namespace lenel
