#include "video_payload.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace zarn::urlcam {

namespace {

// How the access unit lands behind the timestamp unit: an optional start code, then the unit from an offset.
struct UnitCopy {
    bool start_code = false;
    size_t from = 0;
};

UnitCopy unit_copy(const UnitView& unit) {
    if (unit.matches(0, {0, 0, 0, 1, 0, 0, 0, 1})) return {false, 4};  // doubled start code
    if (unit.matches(0, {0, 0, 0, 1, 0, 0, 1})) return {true, 7};      // four-byte then three-byte start code
    if (unit.matches(0, {0, 0, 0, 1})) return {false, 0};
    if (unit.matches(0, {0, 0, 1})) return {true, 3};
    return {true, 0};
}

}  // namespace

std::string timestamp_text(int64_t time_us) {
    char text[kMaxTimestampText + 1];
    const int n = std::snprintf(text, sizeof text, "ZATime: %ld.%06ld", static_cast<long>(time_us / 1000000),
                                static_cast<long>(time_us % 1000000));
    if (n <= 0) return {};
    return std::string(text, std::min(static_cast<size_t>(n), kMaxTimestampText));
}

size_t write_timestamp_unit(VideoCodec codec, int64_t time_us, uint8_t* out) {
    const std::string text = timestamp_text(time_us);
    static constexpr uint8_t kStart[] = {0, 0, 0, 1};
    std::memcpy(out, kStart, 4);
    out[4] = codec == VideoCodec::h265 ? 0x4F : 0x06;
    out[5] = 0x05;
    out[6] = static_cast<uint8_t>(text.size());
    std::memcpy(out + 7, text.data(), text.size());
    out[7 + text.size()] = 0x3B;
    return text.size() + 8;
}

size_t payload_size(int64_t time_us, const UnitView& unit) {
    const UnitCopy how = unit_copy(unit);
    return timestamp_text(time_us).size() + 8 + (how.start_code ? 4 : 0) + (unit.size() - how.from);
}

size_t write_payload(VideoCodec codec, int64_t time_us, const UnitView& unit, std::span<uint8_t> out) {
    const size_t total = payload_size(time_us, unit);
    if (out.size() < total) return 0;
    size_t at = write_timestamp_unit(codec, time_us, out.data());
    const UnitCopy how = unit_copy(unit);
    if (how.start_code) {
        static constexpr uint8_t kStart[] = {0, 0, 0, 1};
        std::memcpy(out.data() + at, kStart, 4);
        at += 4;
    }
    unit.copy_to(out.data() + at, how.from, unit.size() - how.from);
    return total;
}

std::optional<std::array<uint8_t, 10>> find_mjpeg_config(std::span<const uint8_t> picture) {
    if (picture.size() <= 16) return std::nullopt;
    for (size_t i = 0; i + 17 <= picture.size(); ++i) {
        if (picture[i] == 0xFF && picture[i + 1] == 0xC0) {
            std::array<uint8_t, 10> header{};
            std::memcpy(header.data(), picture.data() + i, header.size());
            return header;
        }
    }
    return std::nullopt;
}

}  // namespace zarn::urlcam
