// One decoded local set as a line of JSON: {"rc": <unpack_misb result>, "items": {"<tag>": <value>, ...},
// "record": <analytics record or null>}. Pure text building, no host calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "misb/misb.h"

namespace zarn::urlcam {

// Appends the line (newline included) of a set that unpack_misb returned rc for, with items[0..95] as it left
// them (by tag, null where absent) and the record time time_us (microseconds since 1970, UTC). Integers keep
// every digit, floats and doubles print with the fewest digits that read back to the same value, byte strings
// become JSON strings whatever their bytes. `leading` (members with their trailing comma, e.g. "\"a\":1,")
// goes right after the opening brace.
void append_set_line(std::string& out, int rc, const klv_item* const* items, int64_t time_us,
                     std::string_view leading = {});

}  // namespace zarn::urlcam
