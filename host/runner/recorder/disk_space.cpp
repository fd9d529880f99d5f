#include "disk_space.hpp"

#include <sys/statvfs.h>

#include <cctype>
#include <limits>

namespace zarn::recorder {

namespace {

class SystemDiskSpace final : public DiskSpace {
  public:
    std::optional<DiskUsage> usage(const std::string& dir) const override {
        struct statvfs s {};
        if (statvfs(dir.c_str(), &s) != 0) return std::nullopt;
        return DiskUsage{static_cast<uint64_t>(s.f_bavail) * s.f_frsize,
                         static_cast<uint64_t>(s.f_blocks) * s.f_frsize};
    }
};

}  // namespace

std::shared_ptr<const DiskSpace> system_disk_space() {
    static const auto space = std::make_shared<const SystemDiskSpace>();
    return space;
}

std::optional<FreeFloor> parse_free_floor(const std::string& text) {
    size_t at = 0;
    uint64_t number = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        if (number > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
        number = number * 10 + static_cast<uint64_t>(text[at] - '0');
    }
    if (at == 0 || text.size() - at > 1) return std::nullopt;
    FreeFloor floor;
    if (at == text.size()) {
        floor.bytes = number;
        return floor;
    }
    const char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at])));
    if (unit == '%') {
        if (number > 100) return std::nullopt;
        floor.percent = static_cast<int>(number);
        return floor;
    }
    const char* units = "KMGT";
    int shift = 0;
    for (int i = 0; units[i]; ++i)
        if (units[i] == unit) shift = 10 * (i + 1);
    if (shift == 0 || number > (std::numeric_limits<uint64_t>::max() >> shift)) return std::nullopt;
    floor.bytes = number << shift;
    return floor;
}

}  // namespace zarn::recorder
