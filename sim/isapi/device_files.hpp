#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace isapi_sim {

// The device's identity and capability replies: files of a device folder, or a small built-in
// camera when there is no folder.
class DeviceFiles {
  public:
    // Throws std::runtime_error when the folder does not exist.
    explicit DeviceFiles(std::string folder);

    // True when the path is one of the documents a device serves (whether or not this one has it).
    static bool known_path(std::string_view path);

    // The document for an ISAPI path, or nothing when this device has none.
    std::optional<std::string> document(std::string_view path) const;

    // The MAC address the device reports in its deviceInfo, or a documentation address.
    std::string mac_address() const;

    bool built_in() const { return folder_.empty(); }

  private:
    std::string folder_;
};

}  // namespace isapi_sim
