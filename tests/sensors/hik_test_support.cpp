/*
 * Helpers shared by the sensor tests. They build paths under the build and fixture directories,
 * synthetic alert documents with multipart parts around them, and JSON readers for entries.
 * capture_push copies each pushed entry into one static list that the test fixtures empty between
 * tests. ClosedPort holds a loopback port that no other socket can take. The HTTP helpers drive a
 * simulator through its /sim endpoints.
 */
#include "hik_test_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "zarn/logger.h"

namespace hik_test {

std::string build_path(const std::string& relative) {
    return std::string(ZARN_BUILD_DIR) + "/" + relative;
}

std::string fixture_path(const std::string& relative) {
    return std::string(ZARN_FIXTURES_DIR) + "/" + relative;
}

// An empty type, state or description omits its element, so the tests can build documents missing
// any of them. The document ends with a CRLF after the closing tag.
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

// Content-Length counts the document only; the trailing CRLF separates it from the next boundary.
std::string alert_part(const std::string& document) {
    return "--boundary\r\nContent-Type: application/xml; charset=\"UTF-8\"\r\nContent-Length: " +
           std::to_string(document.size()) + "\r\n\r\n" + document + "\r\n";
}

std::string jpeg_part(size_t size) {
    std::string data(size, '\0');
    // Because 131 is odd, every block of 256 bytes holds each byte value once, zeros and '<'
    // included.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + 7) % 256);
    // The part starts with the JPEG start marker.
    data[0] = '\xFF';
    data[1] = '\xD8';
    return "--boundary\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           data + "\r\n";
}

Json parse_json(const std::string& text) {
    json_error_t error;
    // JSON_DECODE_ANY also accepts a text whose top level is not an object or array.
    Json v(json_loads(text.c_str(), JSON_DECODE_ANY, &error));
    EXPECT_TRUE(v) << "not JSON: " << text;
    return v;
}

std::string json_text(const json_t* v, const char* key) {
    const char* text = json_string_value(json_object_get(v, key));
    // Missing keys and non-text values both read as an empty text.
    return text ? text : "";
}

std::vector<std::string> json_strings(const json_t* array) {
    std::vector<std::string> out;
    // A null or non-array value has size 0 and gives an empty list. Non-text items keep their
    // place as "<not a text>", so lengths still compare.
    for (size_t i = 0; i < json_array_size(array); ++i) {
        const char* text = json_string_value(json_array_get(array, i));
        out.emplace_back(text ? text : "<not a text>");
    }
    return out;
}

std::vector<Json>& captured_pushes() {
    // One list for the whole test binary, shared through this function; the fixtures clear it.
    static std::vector<Json> pushes;
    return pushes;
}

int capture_push(zarn_auditentry* entry) {
    // Keeps a deep copy, so the stored JSON is independent of the entry. Returning 0 reports
    // success.
    captured_pushes().emplace_back(json_deep_copy(reinterpret_cast<json_t*>(zarn_auditentry_json(entry))));
    return 0;
}

// sin_port stays 0, so bind picks a free loopback port and getsockname reads it back. The socket
// never listens.
ClosedPort::ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd_);
        throw std::runtime_error("no loopback port to hold");
    }
    port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
    close(fd_);
}

HttpReply http_request(const std::string& method, const std::string& url, const std::string& body,
                       const std::string& content_type) {
    sim_test::HttpRequest request;
    request.method = method;
    request.url = url;
    request.body = body;
    request.content_type = content_type;
    sim_test::HttpResult result = sim_test::http(request);
    // A transport failure reports status 0, which no HTTP reply has.
    return {result.curl_code == 0 ? result.status : 0, result.body};
}

void inject_event(const Simulator& sim, const std::string& query) {
    HttpReply reply = http_request("POST", sim.base_url() + "/sim/event?" + query);
    ASSERT_EQ(reply.status, 200) << reply.body;
}

void inject_raw(const Simulator& sim, const std::string& xml) {
    HttpReply reply = http_request("POST", sim.base_url() + "/sim/event", xml, "application/xml");
    ASSERT_EQ(reply.status, 200) << reply.body;
}

// The simulator waits up to `limit` for the given number of streams; only a 200 reply counts as
// reached.
bool wait_for_streams(const Simulator& sim, int streams, std::chrono::milliseconds limit) {
    HttpReply reply = http_request("GET", sim.base_url() + "/sim/wait?streams=" + std::to_string(streams) +
                                              "&timeout_ms=" + std::to_string(limit.count()));
    return reply.status == 200;
}

}  // namespace hik_test
