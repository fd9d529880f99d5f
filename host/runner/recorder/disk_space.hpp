// How much room the filesystem of a folder has. An interface, so that tests can give the recorder a disk of
// any size and fill it at will.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zarn::recorder {

struct DiskUsage {
    uint64_t free = 0;   // bytes an unprivileged writer may still use
    uint64_t total = 0;  // size of the filesystem
};

class DiskSpace {
  public:
    virtual ~DiskSpace() = default;
    // nullopt when the folder's filesystem cannot be asked.
    virtual std::optional<DiskUsage> usage(const std::string& dir) const = 0;
};

// The operating system's answer (statvfs).
std::shared_ptr<const DiskSpace> system_disk_space();

// A free-space floor: a size, or a share of the filesystem.
struct FreeFloor {
    uint64_t bytes = uint64_t{1} << 30;
    int percent = -1;  // 0..100 instead of bytes; -1: bytes
    uint64_t of(const DiskUsage& usage) const {
        return percent >= 0 ? usage.total / 100 * static_cast<uint64_t>(percent) : bytes;
    }
};

// "1073741824", "512K", "200M", "1G", "2T" (powers of 1024) or "5%"; nullopt for anything else.
std::optional<FreeFloor> parse_free_floor(const std::string& text);

}  // namespace zarn::recorder
