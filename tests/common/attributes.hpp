// Test support: a device's attribute list, as the host hands it to init.
#pragma once

#include "zarn/cxx/attributes.hpp"

namespace zarn::test {

using Attrs = zarn::cxx::AttributeList;

}  // namespace zarn::test
