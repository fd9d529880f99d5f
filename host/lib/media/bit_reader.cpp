// Bit reader over RBSP bytes.
#include "media/bit_reader.hpp"

namespace zarn::media {

std::vector<uint8_t> unescape_rbsp(std::span<const uint8_t> nal) {
    std::vector<uint8_t> out;
    out.reserve(nal.size());
    int zeros = 0;
    for (uint8_t b : nal) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

uint32_t BitReader::bits(int n) {
    if (n <= 0) return 0;
    if (n > 32 || failed_ || pos_ + static_cast<size_t>(n) > bytes_.size() * 8) {
        failed_ = true;
        return 0;
    }
    uint64_t value = 0;
    for (int i = 0; i < n; ++i, ++pos_) value = (value << 1) | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    return static_cast<uint32_t>(value);
}

void BitReader::skip(size_t n) {
    if (failed_ || pos_ + n > bytes_.size() * 8) {
        failed_ = true;
        return;
    }
    pos_ += n;
}

uint32_t BitReader::ue() {
    int zeros = 0;
    while (!failed_ && bits(1) == 0) {
        if (++zeros > 31) {
            failed_ = true;
            return 0;
        }
    }
    if (failed_) return 0;
    const uint64_t value = (uint64_t{1} << zeros) - 1 + bits(zeros);
    if (value > UINT32_MAX) {
        failed_ = true;
        return 0;
    }
    return static_cast<uint32_t>(value);
}

int32_t BitReader::se() {
    const uint32_t k = ue();
    const int64_t magnitude = (static_cast<int64_t>(k) + 1) / 2;
    return static_cast<int32_t>((k & 1) ? magnitude : -magnitude);
}

}  // namespace zarn::media
