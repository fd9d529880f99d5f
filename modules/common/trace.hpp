// Small helpers for the plug-ins' log and trace lines.
#pragma once

#include <cstdlib>

namespace zarn::common {

// The object id as trace lines show it: read as a hexadecimal number, a null id as 0.
inline unsigned long long objid_number(const char* objid) noexcept {
    return objid ? std::strtoull(objid, nullptr, 16) : 0;
}

// printf's "%s" must never see a null pointer.
inline const char* or_null_text(const char* text) noexcept {
    return text ? text : "(null)";
}

}  // namespace zarn::common
