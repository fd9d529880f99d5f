#include "alert_document.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace isapi_sim {

std::string default_description(std::string_view type) {
    if (type == "VMD") return "Motion alarm";
    return std::string(type) + " alarm";
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string iso8601_local(std::time_t when) {
    tm local{};
    localtime_r(&when, &local);
    long offset_minutes = local.tm_gmtoff / 60;
    char sign = offset_minutes < 0 ? '-' : '+';
    offset_minutes = std::labs(offset_minutes);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, sign,
                  offset_minutes / 60, offset_minutes % 60);
    return text;
}

std::string build_alert_document(const DeviceIdentity& device, const AlertEvent& event,
                                 unsigned active_post_count, std::time_t when) {
    const std::string description =
        event.description.empty() ? default_description(event.type) : event.description;
    std::string doc;
    doc.reserve(768);
    auto element = [&doc](const char* name, const std::string& value) {
        doc += '<';
        doc += name;
        doc += '>';
        doc += xml_escape(value);
        doc += "</";
        doc += name;
        doc += ">\r\n";
    };
    doc += "<EventNotificationAlert version=\"2.0\" xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">\r\n";
    element("ipAddress", device.ip_address);
    element("portNo", std::to_string(device.port));
    element("protocol", "HTTP");
    element("macAddress", device.mac_address);
    element("channelID", std::to_string(event.channel));
    element("dateTime", iso8601_local(when));
    element("activePostCount", std::to_string(active_post_count));
    element("eventType", event.type);
    element("eventState", event.state);
    element("eventDescription", description);
    element("channelName", "Camera " + std::to_string(event.channel));
    doc += "</EventNotificationAlert>\r\n";
    return doc;
}

std::string break_document(std::string_view document) {
    static constexpr std::string_view kClose = "</EventNotificationAlert>";
    static constexpr std::string_view kDamage = "<channelName>R&D</channelNam>\r\n";
    std::string out(document);
    auto at = out.rfind(kClose);
    if (at == std::string::npos) {
        out += kDamage;
        out += kClose;
        out += "\r\n";
    } else {
        out.insert(at, kDamage);
    }
    return out;
}

const std::string& sample_picture() {
    static const std::string picture = [] {
        // SOI, a JFIF APP0 segment (with its zero bytes), noise with plenty of zeros, EOI.
        static constexpr unsigned char kHead[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                                                  0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
        std::string data(reinterpret_cast<const char*>(kHead), sizeof kHead);
        std::mt19937 noise(20240101);
        constexpr std::size_t kSize = 48 * 1024;
        while (data.size() < kSize - 2) {
            unsigned value = noise() & 0xff;
            data.push_back(static_cast<char>(value < 48 ? 0 : value));
        }
        data.push_back(static_cast<char>(0xFF));
        data.push_back(static_cast<char>(0xD9));
        return data;
    }();
    return picture;
}

std::string multipart_part(std::string_view boundary, std::string_view content_type, std::string_view body) {
    std::string part;
    part.reserve(body.size() + boundary.size() + content_type.size() + 64);
    part += "--";
    part += boundary;
    part += "\r\nContent-Type: ";
    part += content_type;
    part += "\r\nContent-Length: ";
    part += std::to_string(body.size());
    part += "\r\n\r\n";
    part += body;
    part += "\r\n";
    return part;
}

}  // namespace isapi_sim
