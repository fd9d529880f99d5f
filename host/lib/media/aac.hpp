// AAC stream-format facts: sampling-frequency indices, channel configurations, AudioSpecificConfig and ADTS
// headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zarn::media {

// Largest raw payload one ADTS frame can carry: 13-bit frame length minus the 7-byte header.
constexpr size_t kAdtsMaxPayload = 8191 - 7;

// Index of a sampling rate in the MPEG-4 table (0..12), or -1.
int aac_rate_index(int rate);
// Rate of an index, or 0.
int aac_rate_of_index(int index);
// Channel configuration (1..7) of a channel count, or -1; count of a configuration (0 for 0), or -1.
int aac_channel_config(int channels);
int aac_channels_of_config(int config);

// What an ADTS header carries.
struct AacFormat {
    int object_type;     // 1..4 (Main, LC, SSR, LTP)
    int rate_index;      // 0..12
    int channel_config;  // 0..7
};

// Two-byte AudioSpecificConfig.
std::array<uint8_t, 2> make_audio_specific_config(const AacFormat& f);
// Reads an AudioSpecificConfig; nothing when ADTS cannot carry it (HE-AAC is described by its AAC core).
std::optional<AacFormat> parse_audio_specific_config(std::span<const uint8_t> config);
// Reads a fixed ADTS header at the start of data; nothing when there is none.
std::optional<AacFormat> parse_adts_header(std::span<const uint8_t> data);
// Writes a 7-byte ADTS header; false when the payload does not fit.
bool write_adts_header(uint8_t* out, const AacFormat& f, size_t payload_size);

}  // namespace zarn::media
