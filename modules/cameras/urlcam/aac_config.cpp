#include "aac_config.hpp"

#include <algorithm>

namespace zarn::urlcam {

namespace {

constexpr int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};

constexpr size_t kMinStoredConfig = 8;

StoredAsc stored(Bytes bytes) {
    StoredAsc result;
    result.size = bytes.size();
    result.bytes = std::move(bytes);
    if (result.bytes.size() < kMinStoredConfig) result.bytes.resize(kMinStoredConfig, 0);
    return result;
}

}  // namespace

int sampling_rate_of(int sampling_index) noexcept {
    return sampling_index >= 0 && sampling_index < 13 ? kSampleRates[sampling_index] : 0;
}

int AdtsHeader::sample_rate() const noexcept {
    return sampling_rate_of(sampling_index);
}

int AdtsHeader::channels() const noexcept {
    return channel_config == 7 ? 8 : channel_config;
}

bool starts_with_adts(std::span<const uint8_t> data) noexcept {
    return data.size() >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
}

std::optional<AdtsHeader> parse_adts(std::span<const uint8_t> data) noexcept {
    if (data.size() < 7 || !starts_with_adts(data)) return std::nullopt;
    if (data[1] & 0x06) return std::nullopt;  // layer is always 0
    AdtsHeader h;
    h.mpeg_version = (data[1] >> 3) & 1;
    h.protection_absent = data[1] & 1;
    h.profile = data[2] >> 6;
    h.sampling_index = (data[2] >> 2) & 0x0F;
    h.channel_config = ((data[2] & 1) << 2) | (data[3] >> 6);
    h.frame_length = ((data[3] & 0x03) << 11) | (data[4] << 3) | (data[5] >> 5);
    h.buffer_fullness = ((data[5] & 0x1F) << 6) | (data[6] >> 2);
    h.raw_blocks = data[6] & 0x03;
    if (h.sample_rate() == 0) return std::nullopt;
    if (h.frame_length < h.header_size()) return std::nullopt;
    return h;
}

Bytes audio_specific_config(const AdtsHeader& header) {
    const int object_type = header.object_type();
    return {static_cast<uint8_t>((object_type << 3) | (header.sampling_index >> 1)),
            static_cast<uint8_t>(((header.sampling_index & 1) << 7) | (header.channel_config << 3))};
}

std::optional<AscFields> read_asc(std::span<const uint8_t> config) noexcept {
    if (config.size() < 2) return std::nullopt;
    return AscFields{config[0] >> 3, ((config[0] & 7) << 1) | (config[1] >> 7), (config[1] >> 3) & 0x0F};
}

void log_audio_extradata(std::span<const uint8_t> config, unsigned long long objid, LogLines& log) {
    const auto fields = read_asc(config);
    log.at().verbose(
        "[%08llx] \033[1m\033[35mAudio extradata\033[0m: '%s'. Object type: %d. Sampling index: %d. Chan "
        "config index: %d\n",
        objid, hex_dump(config.data(), config.size()).c_str(), fields ? fields->object_type : 0,
        fields ? fields->sampling_index : 0, fields ? fields->channel_config : 0);
}

void log_audio_stream(const AudioStreamInfo& stream, bool verbose, unsigned long long objid, LogLines& log) {
    log.at().debug(4, "Audio stream: %d/%d/%s, time base:%d/%d, extradata: %d\n", stream.sample_rate,
                   stream.channels, stream.codec_name ? stream.codec_name : "none", stream.time_base_num,
                   stream.time_base_den, static_cast<int>(stream.extradata.size()));
    if (verbose && !stream.extradata.empty()) log_audio_extradata(stream.extradata, objid, log);
}

std::optional<StoredAsc> checked_asc(std::span<const uint8_t> config, int stream_channels, LogLines& log) {
    const auto fields = read_asc(config);
    if (!fields) return std::nullopt;
    if (fields->channel_config == stream_channels) return stored(Bytes(config.begin(), config.end()));
    log.at().warning("Wrong audio specific config. Expected %d channels, but got %d\n", stream_channels,
                     fields->channel_config);
    return stored({config[0], static_cast<uint8_t>((config[1] & 0x80) | ((stream_channels & 0x0F) << 3))});
}

std::optional<AdtsBootstrap> adts_bootstrap(std::span<const uint8_t> packet, LogLines& log) {
    const auto header = parse_adts(packet);
    if (!header) return std::nullopt;
    const int channels = header->channels();
    if (channels != 1 && channels != 2) {
        log.at().error("Unsupported channels: %d\n", channels);
        return std::nullopt;
    }
    AdtsBootstrap result;
    result.config = stored(audio_specific_config(*header));
    result.sample_rate = header->sample_rate();
    result.channels = channels;
    return result;
}

AdtsFraming adts_framing(std::span<const uint8_t> packet, LogLines& log) {
    if (starts_with_adts(packet)) return AdtsFraming::as_is;
    if (packet.size() > kMaxAdtsPayload) {
        log.at().error("AAC frame of %zu bytes is too large for an ADTS header (at most %zu), dropped\n",
                       packet.size(), kMaxAdtsPayload);
        return AdtsFraming::too_large;
    }
    return AdtsFraming::add_header;
}

}  // namespace zarn::urlcam
