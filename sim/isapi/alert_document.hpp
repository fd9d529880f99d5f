#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace isapi_sim {

// What the documents say about the device that sends them.
struct DeviceIdentity {
    std::string ip_address;
    unsigned port = 0;
    std::string mac_address;
};

struct AlertEvent {
    std::string type;
    std::string state = "active";
    std::string description;  // empty: the device's usual "<type> alarm"
    unsigned channel = 1;
};

// The description a device writes for an event type ("Motion alarm" for VMD, else "<type> alarm").
std::string default_description(std::string_view type);

// An EventNotificationAlert document in the ver20 namespace with CRLF line ends, as cameras send.
std::string build_alert_document(const DeviceIdentity& device, const AlertEvent& event,
                                 unsigned active_post_count, std::time_t when);

// Local time with its UTC offset, e.g. "2024-11-19T16:53:28+01:00".
std::string iso8601_local(std::time_t when);

std::string xml_escape(std::string_view text);

// The document with a mismatched element and a bare ampersand before its closing tag: it keeps
// both EventNotificationAlert tags, so a reader cuts it out and then fails to parse it.
std::string break_document(std::string_view document);

// A JPEG-looking picture of tens of KB whose bytes include zeros.
const std::string& sample_picture();

// One multipart part: boundary line, Content-Type, Content-Length, blank line, body, CRLF.
std::string multipart_part(std::string_view boundary, std::string_view content_type, std::string_view body);

inline constexpr std::string_view kXmlPartType = "application/xml; charset=\"UTF-8\"";

}  // namespace isapi_sim
