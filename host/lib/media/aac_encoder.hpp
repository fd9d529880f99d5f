// AAC-LC encoding of samples in any format: resampled to the encoder's format, gathered into frames of 1024
// samples, each coded frame written out behind an ADTS header.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "media/aac.hpp"
#include "zarn/cxx/ffmpeg.hpp"

namespace zarn::media {

class AacEncoder {
  public:
    explicit AacEncoder(std::string objid) : objid_(std::move(objid)) {}
    ~AacEncoder() { av_channel_layout_uninit(&swr_in_layout_); }
    AacEncoder(const AacEncoder&) = delete;
    AacEncoder& operator=(const AacEncoder&) = delete;

    // Opens for a rate and channel count (a rate AAC has no index for becomes the nearest one). 0 or AVERROR.
    int open(int sample_rate, int channels);
    bool is_open() const { return ctx_ != nullptr; }
    // Takes samples; appends every ADTS frame that comes out to out. 0 or a negative AVERROR.
    int push(const AVFrame& samples, std::vector<uint8_t>& out);
    // The two-byte AudioSpecificConfig of the output.
    std::array<uint8_t, 2> config() const { return make_audio_specific_config(format_); }

  private:
    int convert(const AVFrame& samples);
    int drain(std::vector<uint8_t>& out);

    std::string objid_;
    AacFormat format_{};
    zarn::cxx::AvCodecContext ctx_;
    zarn::cxx::Swr swr_;
    AVChannelLayout swr_in_layout_{};
    int swr_in_rate_ = 0;
    int swr_in_format_ = -1;
    zarn::cxx::AvAudioFifo fifo_;
    zarn::cxx::AvPacket pkt_;
    int64_t next_pts_ = 0;
};

// Sample rate AAC can code nearest to rate.
int nearest_aac_rate(int rate);

}  // namespace zarn::media
