#include "annexb.hpp"

#include <algorithm>

namespace zarn::urlcam {

bool UnitView::matches(size_t from, std::initializer_list<uint8_t> pattern) const noexcept {
    if (from > size_ || pattern.size() > size_ - from) return false;
    size_t i = from;
    for (uint8_t b : pattern) {
        if (*at(i++) != b) return false;
    }
    return true;
}

void UnitView::drop_to(size_t j) noexcept {
    if (j == 0 || j > size_) return;
    data_ += j - 1;
    size_ -= j - 1;
    zero_first_ = true;
}

Bytes UnitView::copy(size_t from, size_t to) const {
    to = std::min(to, size_);
    if (from >= to) return {};
    Bytes out(to - from);
    copy_to(out.data(), from, out.size());
    return out;
}

void UnitView::copy_to(uint8_t* out, size_t from, size_t count) const noexcept {
    if (from >= size_) return;
    count = std::min(count, size_ - from);
    if (count == 0) return;
    std::copy_n(data_ + from, count, out);
    if (from == 0 && zero_first_) out[0] = 0;
}

std::optional<uint8_t> leading_header(const UnitView& v) noexcept {
    if (!v.matches(1, {0, 0, 1})) return std::nullopt;
    return v.at(4);
}

std::optional<uint8_t> leading_header4(const UnitView& v) noexcept {
    if (!v.matches(0, {0, 0, 0, 1})) return std::nullopt;
    return v.at(4);
}

bool is_configuration_record(std::span<const uint8_t> extradata) noexcept {
    return extradata.size() >= 7 && extradata[0] == 1;
}

bool has_parameter_sets(std::span<const uint8_t> block, bool hevc) noexcept {
    bool vps = !hevc, sps = false, pps = false;
    for (size_t j = 0; j + 3 < block.size(); ++j) {
        if (block[j] != 0 || block[j + 1] != 0 || block[j + 2] != 1) continue;
        const uint8_t header = block[j + 3];
        const int type = hevc ? h265_type(header) : h264_type(header);
        if (hevc) {
            vps |= type == 32;
            sps |= type == 33;
            pps |= type == 34;
        } else {
            sps |= type == 7;
            pps |= type == 8;
        }
    }
    return vps && sps && pps;
}

}  // namespace zarn::urlcam
