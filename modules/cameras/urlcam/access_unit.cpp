#include "access_unit.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace zarn::urlcam {

namespace {

constexpr const char* kH264Sets = "SPS/PPS";
constexpr const char* kH265Sets = "VPS/SPS/PPS";

AccessUnit nothing() {
    AccessUnit result;
    result.kind = AccessUnit::Kind::empty;
    return result;
}

bool h265_parameter_set(uint8_t header) {
    const int type = h265_type(header);
    return type >= 32 && type <= 34;
}

// The bytes of a parameter-set block after its first start code, which may be three or four bytes long.
std::span<const uint8_t> after_start_code(std::span<const uint8_t> block) {
    if (block.size() >= 4 && block[0] == 0 && block[1] == 0 && block[2] == 0 && block[3] == 1)
        return block.subspan(4);
    if (block.size() >= 3 && block[0] == 0 && block[1] == 0 && block[2] == 1) return block.subspan(3);
    return block;
}

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The header byte of the unit that begins the view behind a four- or three-byte start code.
std::optional<uint8_t> first_header(const UnitView& v) noexcept {
    if (v.matches(0, {0, 0, 0, 1})) return v.at(4);
    if (v.matches(0, {0, 0, 1})) return v.at(3);
    return std::nullopt;
}

bool parameter_set(VideoCodec codec, uint8_t header) {
    if (codec == VideoCodec::h265) return h265_parameter_set(header);
    return h264_type(header) == 7 || h264_type(header) == 8;
}

int unit_type(VideoCodec codec, uint8_t header) {
    return codec == VideoCodec::h265 ? h265_type(header) : h264_type(header);
}

// The units of a block, each behind a four-byte start code (so at least five bytes), with the type of each;
// the zero bytes in front of the next start code belong to that start code.
std::vector<std::pair<int, Bytes>> split_units(VideoCodec codec, std::span<const uint8_t> block) {
    std::vector<size_t> starts;  // offsets of the unit headers
    for (size_t j = 0; j + 3 < block.size(); ++j) {
        if (block[j] == 0 && block[j + 1] == 0 && block[j + 2] == 1) starts.push_back(j + 3);
    }
    std::vector<std::pair<int, Bytes>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : block.size();
        while (end > starts[k] && block[end - 1] == 0) --end;
        if (end == starts[k]) continue;  // nothing behind the start code but zero bytes
        Bytes unit = {0, 0, 0, 1};
        unit.insert(unit.end(), block.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                    block.begin() + static_cast<std::ptrdiff_t>(end));
        units.emplace_back(unit_type(codec, block[starts[k]]), std::move(unit));
    }
    return units;
}

// The block without the units that repeat an earlier one byte for byte (RTP payloaders put the parameter sets
// in front of a key frame that already carries the encoder's own): a repeat says nothing new, and kept it
// would read as another configuration at every key frame. A block without repeats is returned as it is.
Bytes without_repeats(VideoCodec codec, Bytes block) {
    const auto units = split_units(codec, block);
    std::vector<const Bytes*> kept;
    for (const auto& typed : units) {
        const Bytes& unit = typed.second;
        const bool seen = std::any_of(kept.begin(), kept.end(), [&](const Bytes* k) { return *k == unit; });
        if (!seen) kept.push_back(&unit);
    }
    if (kept.size() == units.size()) return block;
    Bytes joined;
    for (const Bytes* unit : kept) joined.insert(joined.end(), unit->begin(), unit->end());
    return joined;
}

}  // namespace

AccessUnitNormaliser::AccessUnitNormaliser(VideoCodec codec, SharedBytes stream_config,
                                           PictureSize stream_size, PictureSizeReader read_size)
    : codec_(codec),
      config_(stream_config && !stream_config->empty() ? std::move(stream_config) : nullptr),
      stream_size_(stream_size),
      read_size_(std::move(read_size)) {}

AccessUnit AccessUnitNormaliser::normalise(std::span<const uint8_t> packet, bool verbose,
                                           unsigned long long objid, LogLines& log) {
    if (packet.empty()) return nothing();
    AccessUnit result = codec_ == VideoCodec::h265 ? h265(UnitView(packet), verbose, objid, log)
                                                   : h264(UnitView(packet), verbose, objid, log);
    if (result.kind == AccessUnit::Kind::frame && result.unit.empty()) result.kind = AccessUnit::Kind::empty;
    return result;
}

AccessUnit AccessUnitNormaliser::h264(UnitView v, bool verbose, unsigned long long objid, LogLines& log) {
    AccessUnit result;
    // Access unit delimiter.
    if (auto h = leading_header(v); h && h264_type(*h) == 9) {
        auto j = find_start_code(v, 1, [](uint8_t b) { return h264_type(b) != 9; });
        if (!j) return nothing();
        v.drop_to(*j);
    }
    // Leading SEI.
    if (auto h = leading_header4(v); h && h264_type(*h) == 6) {
        auto j = find_start_code(v, 1, [](uint8_t b) { return h264_type(b) == 7 || h264_slice(b); });
        if (!j) return nothing();
        v.drop_to(*j);
    }
    // Parameter sets.
    auto not_set = [](uint8_t b) { return h264_type(b) != 7 && h264_type(b) != 8; };
    if (auto h = first_header(v); !config_ && h && parameter_set(codec_, *h)) {
        // The block ends at the first byte of the next unit's start code (three or four bytes).
        learn_sets(without_repeats(codec_, v.copy(0, block_end(v, 1, not_set))), kH264Sets, verbose, objid,
                   log, result);
    } else if (auto h4 = leading_header4(v); config_ && h4 && h264_type(*h4) == 7) {
        // Encoders put three-byte start codes before slices: a four-byte search would take the picture in.
        Bytes block = without_repeats(codec_, v.copy(0, block_end(v, 1, not_set)));
        if (!same_bytes(block, *config_)) check_changed(std::move(block), kH264Sets, log, result);
        if (result.kind == AccessUnit::Kind::size_changed) return result;
    }
    // Anything else in front of the first slice; parameter sets travel as the configuration.
    if (auto h = leading_header(v); h && !h264_slice(*h)) {
        auto j = find_start_code(v, 1, h264_slice);
        if (!j) {
            result.kind = AccessUnit::Kind::empty;
            result.config = config_;
            return result;
        }
        v.drop_to(*j);
    }
    result.kind = AccessUnit::Kind::frame;
    result.unit = v;
    result.config = config_;
    return result;
}

AccessUnit AccessUnitNormaliser::h265(UnitView v, bool verbose, unsigned long long objid, LogLines& log) {
    AccessUnit result;
    // Access unit delimiter.
    if (auto h = leading_header(v); h && h265_type(*h) == 35) {
        auto j = find_start_code(v, 1, [](uint8_t b) { return h265_type(b) != 35; });
        if (!j) return nothing();
        v.drop_to(*j);
    }
    // Leading SEI (prefix or suffix).
    auto sei = [](uint8_t b) { return h265_type(b) == 39 || h265_type(b) == 40; };
    if (auto h = leading_header4(v); h && sei(*h)) {
        auto j = find_start_code(v, 1, [&](uint8_t b) { return !sei(b); });
        if (!j) return nothing();
        v.drop_to(*j);
    }
    // Parameter sets; they also stay in the payload.
    auto not_set = [](uint8_t b) { return !h265_parameter_set(b); };
    if (!config_) {
        if (auto h = first_header(v); h && parameter_set(codec_, *h))
            learn_sets(without_repeats(codec_, v.copy(0, block_end(v, 1, not_set))), kH265Sets, verbose,
                       objid, log, result);
    } else {
        const bool vps3 = v.matches(0, {0, 0, 1}) && v.at(3) && h265_type(*v.at(3)) == 32;
        const auto h4 = leading_header4(v);
        if (vps3 || (h4 && h265_type(*h4) == 32)) {
            Bytes block = without_repeats(codec_, v.copy(0, block_end(v, 1, not_set)));
            if (!same_bytes(after_start_code(block), after_start_code(*config_)))
                check_changed(std::move(block), kH265Sets, log, result);
            if (result.kind == AccessUnit::Kind::size_changed) return result;
        }
    }
    result.kind = AccessUnit::Kind::frame;
    result.unit = v;
    result.config = config_;
    return result;
}

void AccessUnitNormaliser::learn_sets(Bytes block, const char* what, bool verbose, unsigned long long objid,
                                      LogLines& log, AccessUnit& result) {
    const bool hevc = codec_ == VideoCodec::h265;
    if (has_parameter_sets(block, hevc)) {
        pending_sets_.clear();
        store_found(std::move(block), what, verbose, objid, log, result);
        return;
    }
    // Cameras that send each parameter set in a packet of its own (RTSP without parameter sets in the SDP):
    // half a configuration would be useless to a decoder, so it is only stored once complete.
    for (auto& [type, unit] : split_units(codec_, block)) {
        if (parameter_set(codec_, unit[4])) pending_sets_[type] = std::move(unit);
    }
    Bytes joined;
    for (const auto& [type, unit] : pending_sets_) joined.insert(joined.end(), unit.begin(), unit.end());
    if (!has_parameter_sets(joined, hevc)) return;
    pending_sets_.clear();
    store_found(std::move(joined), what, verbose, objid, log, result);
}

void AccessUnitNormaliser::store_found(Bytes block, const char* what, bool verbose, unsigned long long objid,
                                       LogLines& log, AccessUnit& result) {
    if (block.empty()) return;
    log.at().notice("Found %s in the stream. Size: %d\n", what, static_cast<int>(block.size()));
    if (verbose) {
        log.at().verbose("[%08llx] \033[1m\033[32mVideo extradata (found)\033[0m: '%s'\n", objid,
                         hex_dump(block.data(), block.size()).c_str());
    }
    if (!stream_size_.known() && read_size_) {
        PictureSize read;
        if (read_size_(block, read)) stream_size_ = read;
    }
    config_ = std::make_shared<const Bytes>(std::move(block));
    result.config_changed = true;
}

void AccessUnitNormaliser::check_changed(Bytes block, const char* what, LogLines& log, AccessUnit& result) {
    PictureSize read;
    // Parameter sets whose size cannot be read say nothing about the picture: the stored ones stay.
    if (!read_size_ || !read_size_(block, read)) return;
    if (stream_size_.known() && read != stream_size_) {
        log.at().notice("Video size changed from %dx%d to %dx%d, extradata changed from '%s' to '%s'\n",
                        stream_size_.width, stream_size_.height, read.width, read.height,
                        hex_dump(config_->data(), config_->size()).c_str(),
                        hex_dump(block.data(), block.size()).c_str());
        result.kind = AccessUnit::Kind::size_changed;
        result.new_size = read;
        return;
    }
    // Same size, other parameter sets (a new PPS, other profile flags): the frames from here on carry the new
    // ones, as long as the block is complete.
    if (!has_parameter_sets(block, codec_ == VideoCodec::h265)) return;
    stream_size_ = read;
    log.at().notice("Found %s in the stream. Size: %d\n", what, static_cast<int>(block.size()));
    config_ = std::make_shared<const Bytes>(std::move(block));
    result.config_changed = true;
}

}  // namespace zarn::urlcam
