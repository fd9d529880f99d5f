#include "hik_test_support.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "zarn/logger.h"

namespace hik_test {

std::string build_path(const std::string& relative) {
    return std::string(ZARN_BUILD_DIR) + "/" + relative;
}

std::string shared_fixture(const std::string& relative) {
    return std::string(ZARN_SHARED_DIR) + "/fixtures/" + relative;
}

Attrs::Attrs(std::initializer_list<std::pair<std::string, std::string>> attributes) {
    zarn_variable** tail = &head_;
    for (const auto& [name, value] : attributes) {
        *tail = zarn_variable_new(name.c_str(), value.c_str(), "");
        tail = &(*tail)->next;
    }
}

Attrs::~Attrs() {
    zarn_variables_destroy(head_);
}

std::string alert_document(const std::string& type, const std::string& state, const std::string& description,
                           int channel) {
    std::string doc =
        "<EventNotificationAlert version=\"2.0\" xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">\r\n"
        "<ipAddress>192.0.2.20</ipAddress>\r\n<portNo>80</portNo>\r\n<protocol>HTTP</protocol>\r\n"
        "<macAddress>00:00:5e:00:53:14</macAddress>\r\n<channelID>" +
        std::to_string(channel) +
        "</channelID>\r\n<dateTime>2024-11-19T16:53:28+01:00</dateTime>\r\n<activePostCount>1</"
        "activePostCount>\r\n";
    if (!type.empty()) doc += "<eventType>" + type + "</eventType>\r\n";
    if (!state.empty()) doc += "<eventState>" + state + "</eventState>\r\n";
    if (!description.empty()) doc += "<eventDescription>" + description + "</eventDescription>\r\n";
    doc += "<channelName>Gate</channelName>\r\n</EventNotificationAlert>\r\n";
    return doc;
}

std::string alert_part(const std::string& document) {
    return "--boundary\r\nContent-Type: application/xml; charset=\"UTF-8\"\r\nContent-Length: " +
           std::to_string(document.size()) + "\r\n\r\n" + document + "\r\n";
}

std::string jpeg_part(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + 7) % 256);
    data[0] = '\xFF';
    data[1] = '\xD8';
    return "--boundary\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           data + "\r\n";
}

LogCapture::LogCapture() {
    zarn_log_set_sink(&LogCapture::sink, this);
}

LogCapture::~LogCapture() {
    zarn_log_set_sink(nullptr, nullptr);
}

void LogCapture::sink(int, const char* line, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard lock(self->mutex_);
    self->lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

size_t LogCapture::count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& line : lines_)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

Json parse_json(const std::string& text) {
    json_error_t error;
    Json v(json_loads(text.c_str(), JSON_DECODE_ANY, &error));
    EXPECT_TRUE(v) << "not JSON: " << text;
    return v;
}

std::string json_text(const json_t* v, const char* key) {
    const char* text = json_string_value(json_object_get(v, key));
    return text ? text : "";
}

std::vector<std::string> json_strings(const json_t* array) {
    std::vector<std::string> out;
    for (size_t i = 0; i < json_array_size(array); ++i) {
        const char* text = json_string_value(json_array_get(array, i));
        out.emplace_back(text ? text : "<not a text>");
    }
    return out;
}

std::vector<Json>& captured_pushes() {
    static std::vector<Json> pushes;
    return pushes;
}

int capture_push(zarn_auditentry* entry) {
    captured_pushes().emplace_back(json_deep_copy(reinterpret_cast<json_t*>(zarn_auditentry_json(entry))));
    return 0;
}

Simulator::Simulator(std::vector<std::string> args) {
    args.insert(args.begin(), build_path("bin/isapi_sim"));
    process_ = std::make_unique<zarn::test::Process>(std::move(args), dir_.path());
    const std::regex listening("listening on port ([0-9]+)");
    std::smatch match;
    bool up = zarn::test::wait_until(
        [&] {
            std::string out = process_->out();
            if (!std::regex_search(out, match, listening)) return false;
            port_ = std::atoi(match[1].str().c_str());
            return true;
        },
        10s);
    if (!up) throw std::runtime_error("isapi_sim did not start: " + process_->err());
}

namespace {

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

HttpReply http_request(const std::string& method, const std::string& url, const std::string& body,
                       const std::string& content_type) {
    HttpReply reply;
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    if (!content_type.empty())
        headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return reply;
}

void inject_event(const Simulator& sim, const std::string& query) {
    HttpReply reply = http_request("POST", sim.base_url() + "/sim/event?" + query);
    ASSERT_EQ(reply.status, 200) << reply.body;
}

void inject_raw(const Simulator& sim, const std::string& xml) {
    HttpReply reply = http_request("POST", sim.base_url() + "/sim/event", xml, "application/xml");
    ASSERT_EQ(reply.status, 200) << reply.body;
}

bool wait_for_streams(const Simulator& sim, int streams, std::chrono::milliseconds limit) {
    HttpReply reply = http_request("GET", sim.base_url() + "/sim/wait?streams=" + std::to_string(streams) +
                                              "&timeout_ms=" + std::to_string(limit.count()));
    return reply.status == 200;
}

}  // namespace hik_test
