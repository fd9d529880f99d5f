/*
 * Answers a fixed set of ISAPI paths with XML documents, taken either from built-in text or from
 * files in a device folder. Each entry in the reply table maps a path to a file name and an
 * optional built-in document, and every lookup goes through find_reply. In folder mode each
 * request rereads the file from disk. mac_address pulls the MAC from whichever deviceInfo document
 * is in use.
 */
#include "device_files.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace isapi_sim {

namespace {

struct Reply {
    std::string_view path;
    std::string_view file;
    std::string_view built_in;  // empty: the built-in device does not have it
};

constexpr std::string_view kBuiltInDeviceInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<DeviceInfo version="2.0" xmlns="http://www.hikvision.com/ver20/XMLSchema">
  <deviceName>Simulated camera</deviceName>
  <deviceID>5e1a0000-0000-0000-0000-000000000001</deviceID>
  <deviceDescription>IPCamera</deviceDescription>
  <deviceLocation>lab</deviceLocation>
  <model>SIM-IPC-1</model>
  <serialNumber>SIM-IPC-10000000000AAWR000000001</serialNumber>
  <macAddress>00:00:5e:00:53:01</macAddress>
  <firmwareVersion>V1.0.0</firmwareVersion>
  <firmwareReleasedDate>build 240101</firmwareReleasedDate>
  <encoderVersion>V1.0</encoderVersion>
  <encoderReleasedDate>build 240101</encoderReleasedDate>
  <deviceType>IPCamera</deviceType>
  <telecontrolID>88</telecontrolID>
  <supportBeep>false</supportBeep>
  <supportVideoLoss>true</supportVideoLoss>
</DeviceInfo>
)";

constexpr std::string_view kBuiltInCapabilities = R"(<?xml version="1.0" encoding="UTF-8"?>
<DeviceCap version="2.0" xmlns="http://www.hikvision.com/ver20/XMLSchema">
  <SysCap>
    <IOCap>
      <IOInputPortNums>1</IOInputPortNums>
      <IOOutputPortNums>1</IOOutputPortNums>
    </IOCap>
    <VideoCap>
      <videoInputPortNums>1</videoInputPortNums>
    </VideoCap>
  </SysCap>
  <isSupportSnapshot>true</isSupportSnapshot>
  <EventCap>
    <isSupportMotionDetection>true</isSupportMotionDetection>
    <isSupportTamperDetection>true</isSupportTamperDetection>
    <isSupportVideoLoss>true</isSupportVideoLoss>
    <isSupportHDFull>false</isSupportHDFull>
    <isSupportIpConflict>true</isSupportIpConflict>
  </EventCap>
  <SmartCap>
    <isSupportFieldDetection>true</isSupportFieldDetection>
    <isSupportLineDetection>true</isSupportLineDetection>
    <isSupportSceneChangeDetection>false</isSupportSceneChangeDetection>
  </SmartCap>
</DeviceCap>
)";

constexpr std::string_view kBuiltInIoCapabilities = R"(<?xml version="1.0" encoding="UTF-8"?>
<IOCap version="2.0" xmlns="http://www.hikvision.com/ver20/XMLSchema">
  <IOInputPortNums>1</IOInputPortNums>
  <IOOutputPortNums>1</IOOutputPortNums>
</IOCap>
)";

// Event.channels.capabilities has no built-in text, so without a folder it yields no document.
constexpr std::array kReplies{
    Reply{"/ISAPI/System/deviceInfo", "System.deviceInfo.xml", kBuiltInDeviceInfo},
    Reply{"/ISAPI/System/capabilities", "System.capabilities.xml", kBuiltInCapabilities},
    Reply{"/ISAPI/Event/channels/capabilities", "Event.channels.capabilities.xml", {}},
    Reply{"/ISAPI/System/IO/capabilities", "System.IO.capabilities.xml", kBuiltInIoCapabilities},
};

// Exact, case-sensitive match, so a path with a query string or a trailing slash is not found.
const Reply* find_reply(std::string_view path) {
    for (const auto& reply : kReplies) {
        if (reply.path == path) return &reply;
    }
    return nullptr;
}

}  // namespace

// An empty folder is accepted; any other folder must exist as a directory, or construction throws.
DeviceFiles::DeviceFiles(std::string folder) : folder_(std::move(folder)) {
    if (!folder_.empty() && !std::filesystem::is_directory(folder_)) {
        throw std::runtime_error("device folder '" + folder_ + "' does not exist");
    }
}

// True for every path in the table, even when no document can be served for it.
bool DeviceFiles::known_path(std::string_view path) {
    return find_reply(path) != nullptr;
}

std::optional<std::string> DeviceFiles::document(std::string_view path) const {
    const Reply* reply = find_reply(path);
    if (!reply) return std::nullopt;
    if (built_in()) {
        if (reply->built_in.empty()) return std::nullopt;
        return std::string(reply->built_in);
    }
    // Read on every request, so that an integrator can edit the files while the simulator runs.
    std::ifstream in(std::filesystem::path(folder_) / reply->file, std::ios::binary);
    // A missing or unreadable file yields no document, the same as a path outside the table.
    if (!in) return std::nullopt;
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

// Takes the text between the first <macAddress> and the first </macAddress>. With no document, a
// missing tag or the tags in the wrong order, it returns the fallback, which equals the built-in
// deviceInfo's address.
std::string DeviceFiles::mac_address() const {
    static constexpr std::string_view kFallback = "00:00:5e:00:53:01";
    auto info = document("/ISAPI/System/deviceInfo");
    if (!info) return std::string(kFallback);
    auto start = info->find("<macAddress>");
    auto end = info->find("</macAddress>");
    if (start == std::string::npos || end == std::string::npos || end < start) return std::string(kFallback);
    start += std::string_view("<macAddress>").size();
    return info->substr(start, end - start);
}

}  // namespace isapi_sim
