// Owning handles and helpers the sensor works with, all shared with the other plug-ins.
#pragma once

#include "curl_request.hpp"
#include "trace.hpp"
#include "zarn/cxx/handles.hpp"

namespace hik {

using zarn::cxx::Ao2Ref;
using zarn::cxx::Category;
using zarn::cxx::first_text;
using zarn::cxx::HostString;
using zarn::cxx::HostText;
using zarn::cxx::Json;
using zarn::cxx::JsonText;
using zarn::cxx::XmlAttr;
using zarn::cxx::XmlDoc;
using zarn::cxx::XmlResults;
using zarn::cxx::XmlText;

using zarn::common::CurlEasy;
using zarn::common::CurlMulti;
using zarn::common::or_null_text;

}  // namespace hik
