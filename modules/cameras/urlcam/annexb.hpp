// Reading H.264/H.265 byte streams (start code, NAL unit, start code, ...) inside one packet. Every read is
// bounds-checked: a search that finds nothing ends at the end of the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zarn::urlcam {

using Bytes = std::vector<uint8_t>;

inline int h264_type(uint8_t header) noexcept {
    return header & 0x1F;
}
inline bool h264_slice(uint8_t header) noexcept {
    return (header & 0x1B) == 1;  // types 1 and 5
}
inline int h265_type(uint8_t header) noexcept {
    return (header >> 1) & 0x3F;
}

// The packet's bytes from some offset on, without copying them. When leading units are dropped the view
// starts one byte before the next three-byte start code and reads that byte as zero, so the rest begins with
// a four-byte start code; the packet itself is never written.
class UnitView {
  public:
    UnitView() = default;
    explicit UnitView(std::span<const uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Byte i, or none past the end.
    std::optional<uint8_t> at(size_t i) const noexcept {
        if (i >= size_) return std::nullopt;
        return (i == 0 && zero_first_) ? uint8_t{0} : data_[i];
    }
    // True when the bytes from `from` are exactly `pattern`.
    bool matches(size_t from, std::initializer_list<uint8_t> pattern) const noexcept;

    // Continues with the start code 00 00 01 found at j (j >= 1), now read as 00 00 00 01.
    void drop_to(size_t j) noexcept;
    // Nothing left.
    void clear() noexcept { size_ = 0; }

    // Bytes [from, to), clamped to the view.
    Bytes copy(size_t from, size_t to) const;
    void copy_to(uint8_t* out, size_t from, size_t count) const noexcept;

  private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool zero_first_ = false;
};

// Offset of the first three-byte start code at or after `from` whose NAL header byte (inside the view)
// satisfies `accept`.
template <typename Accept>
std::optional<size_t> find_start_code(const UnitView& v, size_t from, Accept accept) {
    for (size_t j = from; j + 3 < v.size(); ++j) {
        if (v.matches(j, {0, 0, 1}) && accept(*v.at(j + 3))) return j;
    }
    return std::nullopt;
}

// Offset of the first four-byte start code at or after `from` whose NAL header byte satisfies `accept`.
template <typename Accept>
std::optional<size_t> find_start_code4(const UnitView& v, size_t from, Accept accept) {
    for (size_t j = from; j + 4 < v.size(); ++j) {
        if (v.matches(j, {0, 0, 0, 1}) && accept(*v.at(j + 4))) return j;
    }
    return std::nullopt;
}

// End of a block of units: the first byte of the start code (three or four bytes) of the next unit at or
// after `from` that satisfies `accept`, or the end of the view.
template <typename Accept>
size_t block_end(const UnitView& v, size_t from, Accept accept) {
    const auto j = find_start_code(v, from, accept);
    if (!j) return v.size();
    return (*j > 0 && v.at(*j - 1) == uint8_t{0}) ? *j - 1 : *j;
}

// The header byte of a unit that starts the view as "?? 00 00 01 <header>" (the first byte is not looked at).
std::optional<uint8_t> leading_header(const UnitView& v) noexcept;
// The header byte when the view begins with 00 00 00 01.
std::optional<uint8_t> leading_header4(const UnitView& v) noexcept;

// True for an avcC/hvcC configuration record (configurationVersion 1), the configuration of length-prefixed
// streams; Annex B parameter sets begin with a zero byte. Whether a stream's packets are NAL units behind
// length fields (MP4/FLV framing) is a property of the stream, told by its extradata, never guessed from the
// bytes of one packet: an Annex B unit can begin with bytes that also read as a fitting length.
bool is_configuration_record(std::span<const uint8_t> extradata) noexcept;

// True when the parameter-set block holds the units a decoder needs: SPS and PPS (and VPS for H.265).
bool has_parameter_sets(std::span<const uint8_t> block, bool hevc) noexcept;

}  // namespace zarn::urlcam
