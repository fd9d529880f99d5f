#include "hik_loop.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "hik_handles.hpp"
#include "hik_stream.hpp"
#include "zarn/logger.h"
#include "zarn/uri.h"
#include "zarn/utils.h"

extern "C" size_t loop_write_cb(char* data, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    __zarn_str_helper2(static_cast<zarn_str**>(user), 0, data, n, 1, 0);
    return n;
}

namespace hik {

namespace {

constexpr long kConnectTimeoutSeconds = 5;
// The stream has no end: the whole-request limit only keeps libcurl's arithmetic finite.
constexpr long kRequestTimeoutSeconds = 30000000;
// A broken document is quoted in the log up to this many bytes.
constexpr int kMaxQuotedBytes = 64 * 1024;

// Credentials put into a URL are percent-encoded, so that a password holding "@", "/" or "#" keeps the URL
// whole; libcurl takes the credentials themselves from CURLOPT_USERPWD.
std::string url_encoded(const char* text) {
    std::string out(std::strlen(text) * 3 + 1, '\0');
    zarn_uri_encode(text, out.data(), static_cast<int>(out.size()), zarn_uri_http);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// One easy handle added to one multi handle; removed and cleaned up (multi first) at the end.
class AlertRequest {
  public:
    AlertRequest() : easy_(curl_easy_init()), multi_(curl_multi_init()) {}
    ~AlertRequest() {
        if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
    }
    AlertRequest(const AlertRequest&) = delete;
    AlertRequest& operator=(const AlertRequest&) = delete;

    bool valid() const { return easy_ && multi_; }
    CURL* easy() const { return easy_.get(); }
    CURLM* multi() const { return multi_.get(); }
    bool start() {
        added_ = curl_multi_add_handle(multi_.get(), easy_.get()) == CURLM_OK;
        return added_;
    }

  private:
    CurlEasy easy_;
    CurlMulti multi_;
    bool added_ = false;
};

}  // namespace

int hikvision_sensor_loop(hikvision_sensor_state& state, zarn_deliver_fn deliver, void* deliver_data) {
    const char* host = zarn_variable_find(state.attrs, "DEVIP");
    const char* port = zarn_variable_find(state.attrs, "HTTP_PORT");
    const char* user = zarn_variable_find(state.attrs, "USRNAME");
    const char* password = zarn_variable_find(state.attrs, "PASSWD");
    if (!host) {
        zarn_log(LOG_ERROR, "No 'DEVIP' attribute");
        return -1;
    }
    if (!port) {
        zarn_log(LOG_ERROR, "No 'HTTP_PORT' attribute");
        return -1;
    }
    const bool with_credentials = user && password;

    AlertRequest request;
    if (!request.valid()) {
        zarn_log(LOG_ERROR, "Request failed: %s", curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        return 0;
    }
    HostString alert_url(64);
    AlertStream stream(state);
    char credentials[256] = {};
    char user_agent[128] = {};
    std::snprintf(user_agent, sizeof user_agent, "Corvane Brill v%s", zarn_get_version());

    CURL* easy = request.easy();
    if (with_credentials) {
        std::snprintf(credentials, sizeof credentials, "%s:%s", user, password);
        curl_easy_setopt(easy, CURLOPT_USERPWD, credentials);
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
        zarn_str_set(alert_url.slot(), 0, "http://%s:%s@%s:%s/ISAPI/Event/notification/alertStream",
                     url_encoded(user).c_str(), url_encoded(password).c_str(), host, port);
    } else {
        zarn_str_set(alert_url.slot(), 0, "http://%s:%s/ISAPI/Event/notification/alertStream", host, port);
    }
    curl_easy_setopt(easy, CURLOPT_URL, alert_url.c_str());
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, loop_write_cb);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, stream.body_slot());
    if (!request.start()) {
        zarn_log(LOG_ERROR, "Request failed: %s", curl_multi_strerror(CURLM_OUT_OF_MEMORY));
        return 0;
    }

    time_t last_data = std::time(nullptr);
    while (!state.stopping()) {
        int running = 0;
        if (CURLMcode rc = curl_multi_perform(request.multi(), &running); rc > CURLM_OK) {
            zarn_log(LOG_ERROR, "Request failed: %s", curl_multi_strerror(rc));
            break;
        }
        int queued = 0;
        if (CURLMsg* msg = curl_multi_info_read(request.multi(), &queued); msg && msg->msg == CURLMSG_DONE) {
            if (state.tracing())
                zarn_verbose("[%08llx] Response: '%s'", state.objid_number(), stream.body().c_str());
            if (msg->data.result != CURLE_OK) {
                zarn_log(LOG_ERROR, "Request failed: %s", curl_easy_strerror(msg->data.result));
                break;
            }
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            if (code != 200) {
                zarn_log(LOG_ERROR, "Request failed: Response code: %ld", code);
                break;
            }
            // A stream that ended normally is not asked for again: the silence rule ends the run.
        }
        if (std::time(nullptr) - last_data > kSilenceSeconds) {
            zarn_log(LOG_ERROR, "Sensor freezed");
            break;
        }
        if (state.tracing() && stream.body().size() > 2)
            zarn_verbose("[%08llx] Incomming Data: '%s'", state.objid_number(), stream.body().c_str());

        timeval now;
        gettimeofday(&now, nullptr);
        int taken = 0;
        if (stream.take_documents(now, deliver, deliver_data, taken) == AlertStream::Result::wrong_content) {
            const auto& body = stream.body();
            zarn_log(LOG_ERROR, "Wrong content of response: '%.*s'",
                     static_cast<int>(std::min<size_t>(body.size(), kMaxQuotedBytes)), body.c_str());
            break;
        }
        if (taken > 0) last_data = std::time(nullptr);
        curl_multi_poll(request.multi(), nullptr, 0, kPollMilliseconds, nullptr);
    }
    return 0;
}

}  // namespace hik
