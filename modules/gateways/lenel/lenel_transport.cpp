#include "lenel_transport.hpp"

#include <curl/curl.h>

#include <stdexcept>

namespace lenel {

namespace {

extern "C" size_t append_body(char* data, size_t size, size_t count, void* target) {
    const size_t n = size * count;
    static_cast<std::string*>(target)->append(data, n);
    return n;
}

CurlEasy new_easy() {
    CurlEasy easy(curl_easy_init());
    if (!easy) throw std::runtime_error("curl_easy_init failed");
    return easy;
}

}  // namespace

RestClient::RestClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
    get_.easy = new_easy();
    post_.easy = new_easy();
}

Result<Reply> RestClient::perform(Method method, const std::string& url,
                                  const std::vector<std::string>& headers, const std::string& body) {
    switch (method) {
        case Method::get: {
            std::lock_guard lock(get_.mutex);
            return perform_on(get_.easy.get(), method, url, headers, body);
        }
        case Method::post: {
            std::lock_guard lock(post_.mutex);
            return perform_on(post_.easy.get(), method, url, headers, body);
        }
        case Method::del:
            break;
    }
    // The one DELETE of a connection (the old subscription) is rare: a handle of its own, made for it.
    CurlEasy easy(curl_easy_init());
    if (!easy) return Result<Reply>::fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    return perform_on(easy.get(), method, url, headers, body);
}

Result<Reply> RestClient::perform_on(CURL* easy, Method method, const std::string& url,
                                     const std::vector<std::string>& headers, const std::string& body) {
    std::string received;
    zarn::common::RequestOptions options;
    options.cookies = true;
    options.verify_host = false;
    zarn::common::apply_options(easy, options);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);

    CurlHeaders list;
    for (const std::string& line : headers) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown) return Result<Reply>::fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        (void)list.release();
        list.reset(grown);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    switch (method) {
        case Method::get:
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            break;
        case Method::post:
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
            break;
        case Method::del:
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
    }

    const CURLcode code = curl_easy_perform(easy);
    Reply reply;
    long status = 0;
    char* content_type = nullptr;
    if (code == CURLE_OK) {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &content_type);
        reply.status = status;
        if (content_type) reply.content_type = content_type;
        reply.body = std::move(received);
        curl_header* date = nullptr;
        if (curl_easy_header(easy, "Date", 0, CURLH_HEADER, -1, &date) == CURLHE_OK && date) {
            if (auto seconds = parse_http_date(date->value)) server_clock_.note(*seconds, SteadyClock::now());
        }
    }
    // The handle outlives this request: it must not keep pointers to what goes out of scope here.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    if (code != CURLE_OK) return Result<Reply>::fail(curl_easy_strerror(code));
    return Result<Reply>::ok(std::move(reply));
}

FetchFn RestClient::fetcher(std::vector<std::string> headers) {
    return [this, headers = std::move(headers)](const std::string& url) {
        return perform(Method::get, url, headers);
    };
}

}  // namespace lenel
