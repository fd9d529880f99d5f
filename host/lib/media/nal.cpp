// Annex B NAL unit iteration and key-picture tests.
#include "media/nal.hpp"

namespace zarn::media {

size_t AnnexBReader::next_start(size_t from) const {
    for (size_t i = from; i + 3 <= size_; ++i) {
        if (data_[i] == 0 && data_[i + 1] == 0 && data_[i + 2] == 1) return i + 3;
    }
    return size_;
}

std::optional<NalUnit> AnnexBReader::next() {
    if (pos_ >= size_) return std::nullopt;
    const size_t begin = pos_;
    size_t following = next_start(begin);
    size_t end = following == size_ ? size_ : following - 3;
    pos_ = following;
    // Zero bytes before a start code belong to it (four-byte form, trailing zeros).
    while (end > begin && data_[end - 1] == 0 && following != size_) --end;
    return NalUnit(data_ + begin, end - begin);
}

bool starts_with_start_code(const uint8_t* data, size_t size) {
    if (!data) return false;
    if (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) return true;
    return size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

bool h264_access_unit_is_key(const uint8_t* data, size_t size) {
    AnnexBReader reader(data, size);
    while (auto nal = reader.next()) {
        if (nal->empty()) continue;
        const int type = (*nal)[0] & 0x1f;
        if (type == 5) return true;
        if (type >= 1 && type <= 4) return false;  // the first slice decides
    }
    return false;
}

bool h265_access_unit_is_key(const uint8_t* data, size_t size) {
    AnnexBReader reader(data, size);
    while (auto nal = reader.next()) {
        if (nal->empty()) continue;
        const int type = ((*nal)[0] >> 1) & 0x3f;
        if (type >= 16 && type <= 23) return true;  // BLA, IDR, CRA and reserved IRAP types
        if (type < 32) return false;                // another picture's slice decides
    }
    return false;
}

}  // namespace zarn::media
