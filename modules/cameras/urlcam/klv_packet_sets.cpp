// Local sets of a KLV data packet.
#include "klv_packet_sets.hpp"

#include <array>
#include <cstdlib>

#include "klv_set_line.hpp"
#include "klv_set_stream.hpp"
#include "misb/klv_framing.hpp"

namespace zarn::urlcam {
namespace {

// The items of one set, freed at the end of the scope (unpack_misb allocates them with malloc).
struct SetItems {
    std::array<klv_item*, MISB_TAG_COUNT> slots{};
    SetItems() = default;
    SetItems(const SetItems&) = delete;
    SetItems& operator=(const SetItems&) = delete;
    ~SetItems() {
        for (klv_item* item : slots) std::free(item);
    }
};

std::string leading_members(int stream_index, std::optional<int64_t> packet_time_us) {
    return "\"stream\":" + std::to_string(stream_index) +
           ",\"packet_time_us\":" + (packet_time_us ? std::to_string(*packet_time_us) : std::string("null")) +
           ",";
}

}  // namespace

PacketSets append_packet_sets(std::string& out, const uint8_t* data, size_t n, int stream_index,
                              std::optional<int64_t> packet_time_us, int64_t record_time_us,
                              size_t max_sets) {
    PacketSets result;
    const std::string leading = leading_members(stream_index, packet_time_us);
    size_t used = 0;
    while (used < n && (max_sets == 0 || result.sets < max_sets)) {
        const misb::SetFrame frame = misb::frame_local_set(data + used, n - used, kMaxStreamSetLength);
        if (frame.status != misb::SetFraming::complete) {
            result.skipped = n - used;
            result.problem = frame.status == misb::SetFraming::incomplete ? "a local set cut short"
                             : frame.status == misb::SetFraming::not_a_set
                                 ? "not a MISB ST 0601 local set (no universal key)"
                                 : "bad local set length";
            break;
        }
        SetItems items;
        const int rc = unpack_misb(data + used, frame.size, items.slots.data());
        append_set_line(out, rc, items.slots.data(), record_time_us, leading);
        used += frame.size;
        ++result.sets;
    }
    return result;
}

}  // namespace zarn::urlcam
