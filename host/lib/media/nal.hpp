// Annex B NAL units: iteration over start codes, and the key-picture test of an access unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zarn::media {

// One NAL unit of an Annex B buffer: its bytes from the header on, without the start code.
using NalUnit = std::span<const uint8_t>;

// Walks the NAL units of an Annex B buffer (00 00 01 or 00 00 00 01 start codes). Bytes before the first
// start code are skipped. Never reads outside the buffer.
class AnnexBReader {
  public:
    AnnexBReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {
        pos_ = next_start(0);
    }
    // The next unit, or nothing at the end.
    std::optional<NalUnit> next();

  private:
    // Offset of the first byte after the next start code at or after `from`, or size_ when none.
    size_t next_start(size_t from) const;

    const uint8_t* data_;
    size_t size_;
    size_t pos_;
};

// True when the buffer begins with a start code.
bool starts_with_start_code(const uint8_t* data, size_t size);

// True when the access unit's first slice is an IDR slice (H.264) or an IRAP picture (H.265).
bool h264_access_unit_is_key(const uint8_t* data, size_t size);
bool h265_access_unit_is_key(const uint8_t* data, size_t size);

}  // namespace zarn::media
