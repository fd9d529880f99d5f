// Test and benchmark support for KLV: reading the real vectors, the data stream of an MPEG-TS file, and
// building ST 0601 local sets byte by byte.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zarn::test {

using Bytes = std::vector<uint8_t>;

// Whole file; throws std::runtime_error when it cannot be read.
Bytes read_binary(const std::string& path);

// The packets of the first data stream of a media file (through libavformat), in file order; throws
// std::runtime_error when the file cannot be opened or holds no data stream.
std::vector<Bytes> data_stream_packets(const std::string& path);

// One tag-length-value item; the length is written in BER form.
struct KlvItem {
    uint8_t tag;
    Bytes value;
};

Bytes be16(uint16_t v);
Bytes be32(uint32_t v);
Bytes be64(uint64_t v);
Bytes text(const std::string& s);
// BER length field of n.
Bytes ber(uint64_t n);

// A local set: universal key, BER length, the items, and (with_checksum) a closing tag 1 holding the correct
// ST 0601 checksum. long_length forces the long BER form for the set's length.
Bytes local_set(std::initializer_list<KlvItem> items, bool with_checksum = true, bool long_length = false);
Bytes local_set(const std::vector<KlvItem>& items, bool with_checksum = true, bool long_length = false);

// The mandatory items of a set that decodes cleanly: time stamp (tag 2) and version (tag 65).
KlvItem time_stamp(uint64_t us = 1231798102000000ull);
KlvItem version(uint8_t v = 6);

}  // namespace zarn::test
