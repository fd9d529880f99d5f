// Owning handles the sensor works with: the host's (shared by every plug-in) and its own libcurl handles.
#pragma once

#include <curl/curl.h>

#include <memory>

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

struct CurlEasyCleanup {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlMultiCleanup {
    void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;

// printf's "%s" must never see a null pointer.
inline const char* or_null_text(const char* text) {
    return text ? text : "(null)";
}

}  // namespace hik
