#include "hik_loop.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "hik_handles.hpp"
#include "hik_stream.hpp"
#include "zarn/logger.h"
#include "zarn/uri.h"
#include "zarn/utils.h"

namespace hik {

namespace {

constexpr long kConnectTimeoutSeconds = 5;
// The stream has no end: the whole-request limit only keeps libcurl's arithmetic finite.
constexpr long kRequestTimeoutSeconds = 30000000;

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

// Logs why the request ended. A response that ended normally ends the run as well: the device closed it (a
// reboot, a restart of its service) and only a new request hears its next alarms.
void report_end(CURL* easy, CURLcode result, const AlertStream& stream) {
    if (result != CURLE_OK) {
        zarn_log(LOG_ERROR, "Request failed: %s", curl_easy_strerror(result));
        return;
    }
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
        zarn_log(LOG_ERROR, "Request failed: Response code: %ld", code);
        return;
    }
    if (stream.inside_document())
        zarn_log(LOG_WARNING, "Alert stream ended by the device in the middle of a document");
    else
        zarn_log(LOG_WARNING, "Alert stream ended by the device");
}

}  // namespace

bool stream_silent(time_t last_data, time_t now) noexcept {
    return now - last_data > kSilenceSeconds;
}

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
    AlertStream stream(state);
    const std::string alert_url =
        zarn::common::base_url("http", host, port, with_credentials ? user : nullptr, password) +
        "/ISAPI/Event/notification/alertStream";
    CURL* easy = request.easy();
    zarn::common::RequestOptions options;
    options.timeout_seconds = kRequestTimeoutSeconds;
    options.connect_timeout_seconds = kConnectTimeoutSeconds;
    options.user = user;
    options.password = password;
    options.body = stream.body_slot();
    curl_easy_setopt(easy, CURLOPT_URL, alert_url.c_str());
    zarn::common::apply_options(easy, options);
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
        timeval now;
        int queued = 0;
        if (CURLMsg* msg = curl_multi_info_read(request.multi(), &queued); msg && msg->msg == CURLMSG_DONE) {
            if (state.verbose_on())
                zarn_verbose("[%08llx] Response: '%s'", zarn::common::objid_number(state.objid),
                             stream.body().c_str());
            // What arrived with the end of the response still counts.
            gettimeofday(&now, nullptr);
            stream.take_documents(now, deliver, deliver_data);
            report_end(easy, msg->data.result, stream);
            break;
        }
        if (stream_silent(last_data, std::time(nullptr))) {
            zarn_log(LOG_ERROR, "Sensor freezed");
            break;
        }
        if (state.verbose_on() && stream.body().size() > 2)
            zarn_verbose("[%08llx] Incomming Data: '%s'", zarn::common::objid_number(state.objid),
                         stream.body().c_str());

        gettimeofday(&now, nullptr);
        if (stream.take_documents(now, deliver, deliver_data).any()) last_data = std::time(nullptr);
        curl_multi_poll(request.multi(), nullptr, 0, kPollMilliseconds, nullptr);
    }
    return 0;
}

}  // namespace hik
