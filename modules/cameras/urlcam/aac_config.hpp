// AAC configuration: ADTS headers (the framing of AAC in transport streams and of cameras that send ADTS
// over RTSP), the AudioSpecificConfig they stand for, and the checks on both before audio is handed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "annexb.hpp"
#include "log_lines.hpp"

namespace zarn::urlcam {

// The fixed and variable header fields of one ADTS frame.
struct AdtsHeader {
    int mpeg_version = 0;  // ID: 0 MPEG-4, 1 MPEG-2
    bool protection_absent = true;
    int profile = 0;  // object type - 1
    int sampling_index = 0;
    int channel_config = 0;
    int frame_length = 0;  // header included
    int buffer_fullness = 0;
    int raw_blocks = 0;  // number_of_raw_data_blocks_in_frame

    int header_size() const noexcept { return protection_absent ? 7 : 9; }
    int object_type() const noexcept { return profile + 1; }
    int sample_rate() const noexcept;
    int channels() const noexcept;
};

// Largest payload an ADTS header can describe: the 13-bit frame length covers the 7 header bytes.
inline constexpr size_t kMaxAdtsPayload = 8191 - 7;

// True when the bytes begin with the ADTS sync word (0xFFF).
bool starts_with_adts(std::span<const uint8_t> data) noexcept;

// The header at the start of `data`; none when it is not a usable ADTS header (no sync word, layer not 0,
// reserved sampling index, frame length shorter than the header).
std::optional<AdtsHeader> parse_adts(std::span<const uint8_t> data) noexcept;

// The two-byte AudioSpecificConfig the header stands for.
Bytes audio_specific_config(const AdtsHeader& header);

// Sample rate of a sampling-frequency index, 0 for a reserved one.
int sampling_rate_of(int sampling_index) noexcept;

// The fields of an AudioSpecificConfig that the trace lines show.
struct AscFields {
    int object_type = 0;
    int sampling_index = 0;
    int channel_config = 0;
};
std::optional<AscFields> read_asc(std::span<const uint8_t> config) noexcept;

// The verbose line that shows an AudioSpecificConfig and its fields ("Audio extradata"), written whenever the
// camera learns one: from the stream's description at set-up, or from the first ADTS header.
void log_audio_extradata(std::span<const uint8_t> config, unsigned long long objid, LogLines& log);

// The set-up lines of the chosen audio stream: DEBUG (4) "Audio stream: rate/channels/codec, time base...,
// extradata: size", and the extradata line when `verbose` and the stream has extradata.
struct AudioStreamInfo {
    int sample_rate = 0;
    int channels = 0;
    const char* codec_name = nullptr;
    int time_base_num = 0;
    int time_base_den = 0;
    std::span<const uint8_t> extradata;
};
void log_audio_stream(const AudioStreamInfo& stream, bool verbose, unsigned long long objid, LogLines& log);

// The stream's AudioSpecificConfig as the camera keeps it: unchanged when its channel configuration matches
// the stream's channel count, else (with a WARNING) two bytes carrying the stream's count. Kept at least 8
// bytes long for the host's readers; `size` is the meaningful length.
struct StoredAsc {
    Bytes bytes;  // at least 8 bytes
    size_t size = 0;
};
std::optional<StoredAsc> checked_asc(std::span<const uint8_t> config, int stream_channels, LogLines& log);

// What the first ADTS header of an AAC stream without configuration gives.
struct AdtsBootstrap {
    StoredAsc config;
    int sample_rate = 0;
    int channels = 0;
};
// None ends the stream loop: no usable header (silently), or a channel count other than 1 or 2 (ERROR
// "Unsupported channels").
std::optional<AdtsBootstrap> adts_bootstrap(std::span<const uint8_t> packet, LogLines& log);

// How an AAC packet is framed for the host.
enum class AdtsFraming {
    as_is,       // it already starts with an ADTS header
    add_header,  // a 7-byte header built from the configuration goes in front
    too_large,   // too long for an ADTS header: dropped (ERROR logged)
};
AdtsFraming adts_framing(std::span<const uint8_t> packet, LogLines& log);

}  // namespace zarn::urlcam
