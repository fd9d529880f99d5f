#include "curl_request.hpp"

#include "zarn/uri.h"
#include "zarn/utils.h"

namespace zarn::common {

std::string url_encoded(std::string_view text) {
    const std::string plain(text);
    std::string out(plain.size() * 3 + 1, '\0');
    zarn_uri_encode(plain.c_str(), out.data(), static_cast<int>(out.size()), zarn_uri_http);
    out.resize(out.find('\0'));
    return out;
}

std::string base_url(std::string_view scheme, std::string_view host, std::string_view port, const char* user,
                     const char* password) {
    std::string url(scheme);
    url += "://";
    if (user && password) {
        url += url_encoded(user);
        url += ':';
        url += url_encoded(password);
        url += '@';
    }
    url += host;
    url += ':';
    url += port;
    return url;
}

std::string user_agent() {
    return std::string("Corvane Brill v") + zarn_get_version();
}

extern "C" size_t append_to_host_string(char* data, size_t size, size_t count, void* target) {
    const size_t n = size * count;
    __zarn_str_helper2(static_cast<zarn_str**>(target), 0, data, n, 1, 0);
    return n;
}

void apply_options(CURL* easy, const RequestOptions& options) {
    if (options.user && options.password) {
        const std::string credentials = std::string(options.user) + ':' + options.password;
        curl_easy_setopt(easy, CURLOPT_USERPWD, credentials.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    }
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, options.timeout_seconds);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent().c_str());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    if (!options.verify_host) curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    if (options.cookies) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    if (options.body) {
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_to_host_string);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, options.body);
    }
}

}  // namespace zarn::common
