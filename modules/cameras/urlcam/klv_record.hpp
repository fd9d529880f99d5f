// The KLV analytics record: position, attitude, speeds and temperature of one decoded local set as a JSON
// object in the shape of the host's analytics results. Pure text building, no host calls.
#pragma once

#include <cstdint>
#include <string>

#include "misb/misb.h"

namespace zarn::urlcam {

// Appends the record for items[0..95] (indexed by tag, null where absent) to out, led by prefix ('[' before
// the first record of a batch, ',' before the others), with the record time time_us (microseconds since 1970,
// UTC). Returns false and appends nothing when the set holds nothing the record shows.
bool append_klv_record(std::string& out, char prefix, const klv_item* const* items, int64_t time_us);

}  // namespace zarn::urlcam
