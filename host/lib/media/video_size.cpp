// Picture size from H.264 and H.265 sequence parameter sets (cropping applied).
#include <optional>

#include "media/bit_reader.hpp"
#include "media/nal.hpp"
#include "zarn/codec.h"

namespace {

using zarn::media::BitReader;
using zarn::media::NalUnit;

struct Size {
    int width;
    int height;
};

constexpr uint32_t kMaxDimension = 16384;

bool is_h264_sps(NalUnit nal) {
    return !nal.empty() && (nal[0] & 0x80) == 0 && (nal[0] & 0x1f) == 7;
}

bool is_h265_sps(NalUnit nal) {
    if (nal.size() < 2 || (nal[0] & 0x80) != 0) return false;
    const int type = (nal[0] >> 1) & 0x3f;
    const int layer = ((nal[0] & 1) << 5) | (nal[1] >> 3);
    return type == 33 && layer == 0 && (nal[1] & 7) != 0;
}

bool skip_scaling_list(BitReader& r, int size) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            const int32_t delta = r.se();
            if (r.failed() || delta < -128 || delta > 127) return false;
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

// A cropped size from coded sizes and crop offsets in luma samples; nothing when the numbers make no picture.
std::optional<Size> cropped(uint64_t coded_w, uint64_t coded_h, uint64_t crop_w, uint64_t crop_h) {
    if (coded_w == 0 || coded_h == 0 || coded_w > kMaxDimension || coded_h > kMaxDimension)
        return std::nullopt;
    if (crop_w >= coded_w || crop_h >= coded_h) return std::nullopt;
    return Size{static_cast<int>(coded_w - crop_w), static_cast<int>(coded_h - crop_h)};
}

std::optional<Size> parse_h264_sps(NalUnit nal) {
    const auto rbsp = zarn::media::unescape_rbsp(nal.subspan(1));
    BitReader r(rbsp);
    const uint32_t profile = r.bits(8);
    r.skip(16);  // constraint flags, level
    if (r.ue() > 31) return std::nullopt;
    uint32_t chroma_format = 1;
    bool separate_planes = false;
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135: {
            chroma_format = r.ue();
            if (chroma_format > 3) return std::nullopt;
            if (chroma_format == 3) separate_planes = r.flag();
            if (r.ue() > 6 || r.ue() > 6) return std::nullopt;  // bit depths
            r.skip(1);                                          // transform bypass
            if (r.flag()) {                                     // scaling matrix
                const int lists = chroma_format != 3 ? 8 : 12;
                for (int i = 0; i < lists; ++i) {
                    if (r.flag() && !skip_scaling_list(r, i < 6 ? 16 : 64)) return std::nullopt;
                }
            }
            break;
        }
        default:
            break;
    }
    if (r.ue() > 12) return std::nullopt;  // log2_max_frame_num_minus4
    const uint32_t poc_type = r.ue();
    if (poc_type == 0) {
        if (r.ue() > 12) return std::nullopt;
    } else if (poc_type == 1) {
        r.skip(1);
        r.se();
        r.se();
        const uint32_t cycle = r.ue();
        if (cycle > 255) return std::nullopt;
        for (uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se();
    } else if (poc_type != 2) {
        return std::nullopt;
    }
    r.ue();     // max_num_ref_frames
    r.skip(1);  // gaps allowed
    const uint64_t width_mbs = uint64_t{r.ue()} + 1;
    const uint64_t height_units = uint64_t{r.ue()} + 1;
    const bool frame_mbs_only = r.flag();
    if (!frame_mbs_only) r.skip(1);  // mb_adaptive_frame_field
    r.skip(1);                       // direct_8x8_inference
    uint64_t crop[4] = {0, 0, 0, 0};
    if (r.flag()) {
        for (auto& c : crop) c = r.ue();
    }
    if (r.failed()) return std::nullopt;
    const uint64_t field_factor = frame_mbs_only ? 1 : 2;
    uint64_t unit_x = 1;
    uint64_t unit_y = field_factor;
    if (!separate_planes && chroma_format != 0) {
        unit_x = chroma_format == 3 ? 1 : 2;
        unit_y = (chroma_format == 1 ? 2 : 1) * field_factor;
    }
    return cropped(width_mbs * 16, height_units * 16 * field_factor, unit_x * (crop[0] + crop[1]),
                   unit_y * (crop[2] + crop[3]));
}

void skip_profile_tier_level(BitReader& r, uint32_t max_sub_layers_minus1) {
    r.skip(88);  // general profile space .. general constraint flags
    r.skip(8);   // general level
    bool profile_present[8] = {};
    bool level_present[8] = {};
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = r.flag();
        level_present[i] = r.flag();
    }
    if (max_sub_layers_minus1 > 0) r.skip(2 * (8 - max_sub_layers_minus1));
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile_present[i]) r.skip(88);
        if (level_present[i]) r.skip(8);
    }
}

std::optional<Size> parse_h265_sps(NalUnit nal) {
    const auto rbsp = zarn::media::unescape_rbsp(nal.subspan(2));
    BitReader r(rbsp);
    r.skip(4);  // video parameter set id
    const uint32_t max_sub_layers_minus1 = r.bits(3);
    if (max_sub_layers_minus1 > 6) return std::nullopt;
    r.skip(1);  // temporal id nesting
    skip_profile_tier_level(r, max_sub_layers_minus1);
    if (r.ue() > 15) return std::nullopt;
    const uint32_t chroma_format = r.ue();
    if (chroma_format > 3) return std::nullopt;
    const bool separate_planes = chroma_format == 3 && r.flag();
    const uint64_t width = r.ue();
    const uint64_t height = r.ue();
    uint64_t window[4] = {0, 0, 0, 0};
    if (r.flag()) {
        for (auto& w : window) w = r.ue();
    }
    if (r.failed()) return std::nullopt;
    uint64_t sub_w = 1;
    uint64_t sub_h = 1;
    if (!separate_planes) {
        sub_w = chroma_format == 1 || chroma_format == 2 ? 2 : 1;
        sub_h = chroma_format == 1 ? 2 : 1;
    }
    return cropped(width, height, sub_w * (window[0] + window[1]), sub_h * (window[2] + window[3]));
}

std::optional<Size> parse_sps(NalUnit nal) {
    if (is_h265_sps(nal)) return parse_h265_sps(nal);
    if (is_h264_sps(nal)) return parse_h264_sps(nal);
    return std::nullopt;
}

// Parameter sets of a configuration record: avcC (its SPS list) or hvcC (its arrays).
std::optional<Size> parse_avcc(const uint8_t* data, size_t size) {
    if (size < 7) return std::nullopt;
    const int count = data[5] & 0x1f;
    size_t pos = 6;
    for (int i = 0; i < count; ++i) {
        if (pos + 2 > size) return std::nullopt;
        const size_t len = (size_t{data[pos]} << 8) | data[pos + 1];
        pos += 2;
        if (len > size - pos) return std::nullopt;
        NalUnit nal(data + pos, len);
        if (is_h264_sps(nal)) return parse_h264_sps(nal);
        pos += len;
    }
    return std::nullopt;
}

std::optional<Size> parse_hvcc(const uint8_t* data, size_t size) {
    if (size < 23) return std::nullopt;
    const int arrays = data[22];
    size_t pos = 23;
    for (int a = 0; a < arrays; ++a) {
        if (pos + 3 > size) return std::nullopt;
        const size_t count = (size_t{data[pos + 1]} << 8) | data[pos + 2];
        pos += 3;
        for (size_t i = 0; i < count; ++i) {
            if (pos + 2 > size) return std::nullopt;
            const size_t len = (size_t{data[pos]} << 8) | data[pos + 1];
            pos += 2;
            if (len > size - pos) return std::nullopt;
            NalUnit nal(data + pos, len);
            if (is_h265_sps(nal)) return parse_h265_sps(nal);
            pos += len;
        }
    }
    return std::nullopt;
}

std::optional<Size> find_size(const uint8_t* data, size_t size) {
    if (zarn::media::starts_with_start_code(data, size)) {
        zarn::media::AnnexBReader reader(data, size);
        while (auto nal = reader.next()) {
            if (is_h265_sps(*nal) || is_h264_sps(*nal)) return parse_sps(*nal);
        }
        return std::nullopt;
    }
    if (data[0] == 1) {  // a configuration record; a bare NAL unit never starts so
        if (auto s = parse_avcc(data, size)) return s;
        return parse_hvcc(data, size);
    }
    return parse_sps(NalUnit(data, size));
}

}  // namespace

extern "C" {

ZARN_API int zarn_get_video_size(const uint8_t* parameter_sets, size_t size, int* width, int* height) {
    if (!parameter_sets || size == 0 || !width || !height) return -1;
    const auto found = find_size(parameter_sets, size);
    if (!found) return -1;
    *width = found->width;
    *height = found->height;
    return 0;
}

}  // extern "C"
