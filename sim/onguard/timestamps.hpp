#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace onguard_sim {

// An offset from UTC as OnGuard writes it in its texts; "Z" is written for UTC when utc_as_z.
struct UtcOffset {
    int minutes = 0;
    bool utc_as_z = false;
    bool fractional = false;  // seconds written with their milliseconds ("ss.fff")
};

// "+02:00", "-05:30", "Z" or "+00:00"; nothing for anything else.
std::optional<UtcOffset> parse_offset(std::string_view text);

// Milliseconds since 1970 of "YYYY-MM-DD", "YYYY-MM-DDThh:mm", "...:ss" or "...:ss.fff", each
// optionally followed by "Z" or "+hh:mm"/"-hh:mm" (a text without a zone is taken as UTC).
// Nothing for any other shape, a space where a "+" belongs included.
std::optional<std::int64_t> parse_timestamp_ms(std::string_view text);

// "YYYY-MM-DDThh:mm:ss+hh:mm" (or "...Z") of a time, written in the given offset; with
// offset.fractional the seconds carry the milliseconds `ms` (0-999).
std::string format_timestamp(std::int64_t seconds, UtcOffset offset, int ms = 0);

// The simulated server's clock: the machine's, moved by the offset set at start (negative: behind).
std::int64_t now_ms();
void set_clock_offset_ms(std::int64_t offset);

// The HTTP "Date" text of a time: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::int64_t seconds);

}  // namespace onguard_sim
