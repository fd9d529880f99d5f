// Reads the bits of a NAL unit's payload (emulation-prevention bytes removed) with exp-Golomb codes. Reads
// past the end never touch memory: they set the failure flag and give 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zarn::media {

// The payload bytes of a NAL unit with every 00 00 03 turned into 00 00.
std::vector<uint8_t> unescape_rbsp(std::span<const uint8_t> nal);

class BitReader {
  public:
    explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    // n: 0..32.
    uint32_t bits(int n);
    bool flag() { return bits(1) != 0; }
    void skip(size_t n);
    // Unsigned exp-Golomb; codes longer than 32 bits fail.
    uint32_t ue();
    // Signed exp-Golomb.
    int32_t se();
    bool failed() const { return failed_; }

  private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;  // in bits
    bool failed_ = false;
};

}  // namespace zarn::media
