// The gateway's HTTP transport to the OpenAccess server: one easy handle for GETs and one for POSTs, each
// behind its own lock, so that the loop thread and the acknowledgement thread can share one client.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "lenel_catalogue.hpp"
#include "lenel_clock.hpp"
#include "lenel_handles.hpp"
#include "lenel_reply.hpp"

namespace lenel {

enum class Method { get, post, del };

// Owns the GET and the POST easy handles of one gateway (or one probe), each behind its own mutex, so the
// loop thread and the acknowledgement thread never use one handle at once; DELETE uses a handle of its own,
// made for the request.
class RestClient {
  public:
    // Every request's bound: connecting, and the whole request.
    static constexpr std::chrono::milliseconds kTimeout{3000};

    // `timeout` other than kTimeout: for tests of what a request that times out hands back.
    explicit RestClient(std::chrono::milliseconds timeout = kTimeout);
    std::chrono::milliseconds timeout() const noexcept { return timeout_; }
    RestClient(const RestClient&) = delete;
    RestClient& operator=(const RestClient&) = delete;

    // The common settings (3 s time-outs, no signals, our user agent, no certificate checks, the cookie
    // engine, redirects followed), then the headers, the URL and (POST) the body. The reply, or libcurl's
    // text for a transfer that failed.
    Result<Reply> perform(Method method, const std::string& url, const std::vector<std::string>& headers,
                          const std::string& body = {});

    // GETs with these headers, for the paged readers.
    FetchFn fetcher(std::vector<std::string> headers);

    // OnGuard's clock at `when`, from the Date of its newest reply; nothing before a dated reply.
    std::optional<int64_t> server_time(SteadyClock::time_point when) const { return server_clock_.at(when); }

  private:
    struct Handle {
        std::mutex mutex;  // one request at a time on the handle
        CurlEasy easy;
    };
    Result<Reply> perform_on(CURL* easy, Method method, const std::string& url,
                             const std::vector<std::string>& headers, const std::string& body);

    std::chrono::milliseconds timeout_;
    Handle get_;
    Handle post_;
    ServerClock server_clock_;
};

}  // namespace lenel
