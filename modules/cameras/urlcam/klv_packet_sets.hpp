// The local sets of one KLV data packet of a container stream (MPEG-TS and the like), each as its JSON line
// led by the packet's stream index and time. Pure text building, no host or FFmpeg calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zarn::urlcam {

struct PacketSets {
    size_t sets = 0;      // lines appended
    size_t skipped = 0;   // trailing bytes that are no whole local set (left out)
    std::string problem;  // why they were left out, empty when none were
};

// Appends the line of each whole local set at the start of the packet, at most max_sets of them (0: no
// limit):
//   {"stream":<index>,"packet_time_us":<time or null>,"rc":...,"items":{...},"record":...}
// record_time_us is the record's time. Decoding stops at bytes that are no local set, or a set cut short.
PacketSets append_packet_sets(std::string& out, const uint8_t* data, size_t n, int stream_index,
                              std::optional<int64_t> packet_time_us, int64_t record_time_us,
                              size_t max_sets = 0);

}  // namespace zarn::urlcam
