// The payload of a video frame: for H.264/H.265 the timestamp NAL unit, then the access unit behind a
// four-byte start code; MJPEG pictures pass as they are, their start-of-frame header serving as the codec
// configuration.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "access_unit.hpp"

namespace zarn::urlcam {

// The payload buffer is the packet size plus this: room for the timestamp unit (at most 46 bytes) and a
// start code put in front of the access unit.
inline constexpr size_t kPayloadSlack = 64;
inline constexpr size_t kMaxTimestampText = 38;

// "ZATime: <seconds>.<microseconds>", at most 38 characters.
std::string timestamp_text(int64_t time_us);

// Writes the timestamp NAL unit (start code, SEI header of the codec, length, text, 3B) at `out`, which
// holds at least 8 + kMaxTimestampText bytes. Returns its length.
size_t write_timestamp_unit(VideoCodec codec, int64_t time_us, uint8_t* out);

// Length of the assembled payload.
size_t payload_size(int64_t time_us, const UnitView& unit);

// Writes the timestamp unit and the access unit into `out`; returns the payload length, or 0 when `out` is
// too small.
size_t write_payload(VideoCodec codec, int64_t time_us, const UnitView& unit, std::span<uint8_t> out);

// The 10 bytes of the first start-of-frame header (FF C0: marker, length, precision, height, width,
// components) of a JPEG picture, searched at offsets 0 to n - 17.
std::optional<std::array<uint8_t, 10>> find_mjpeg_config(std::span<const uint8_t> picture);

}  // namespace zarn::urlcam
