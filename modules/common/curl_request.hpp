// libcurl set-up shared by the plug-ins that speak HTTP to their devices: owning handles, the URL with
// credentials, the user agent, and the options every request of ours carries.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "zarn/strings.h"

namespace zarn::common {

struct CurlEasyCleanup {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlMultiCleanup {
    void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;

struct CurlSlistFree {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using CurlHeaders = std::unique_ptr<curl_slist, CurlSlistFree>;

// Percent-encoded with the URL rules, so that a user or password holding "@", "/", ":" or "#" keeps a URL
// whole.
std::string url_encoded(std::string_view text);

// "scheme://[user:password@]host:port", credentials percent-encoded, only when both user and password are
// given.
std::string base_url(std::string_view scheme, std::string_view host, std::string_view port, const char* user,
                     const char* password);

// "Corvane Brill v<host version>".
std::string user_agent();

// libcurl write callback: appends every byte to the host string whose address is the write data (the string
// may move as it grows) and never refuses data.
extern "C" size_t append_to_host_string(char* data, size_t size, size_t count, void* target);

// The options of one kind of request.
struct RequestOptions {
    long timeout_seconds = 0;          // whole request
    long connect_timeout_seconds = 0;  // connection phase
    bool cookies = false;              // keep cookies between the requests of one handle
    bool verify_host = true;           // false: the certificate's host name is not checked either
    const char* user = nullptr;        // credentials, used only when both are given
    const char* password = nullptr;
    zarn_str** body = nullptr;  // the reply body is appended here (append_to_host_string)
};

// Applies the options every request of ours carries (no signals, our user agent, redirects followed, peer
// certificate not verified: devices ship self-signed ones) and those given. Credentials go to libcurl
// whole, never cut. libcurl copies every text it is given.
void apply_options(CURL* easy, const RequestOptions& options);

}  // namespace zarn::common
