// Owning handles over FFmpeg's C objects (header-only), so that every path out of an operation releases
// what it made: std::unique_ptr with the matching FFmpeg release function. Moves are noexcept; nothing here
// is copyable.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>

namespace zarn::cxx {

struct AvInputClose {
    void operator()(AVFormatContext* c) const noexcept { avformat_close_input(&c); }
};
// An input opened with avformat_open_input (or only allocated with avformat_alloc_context).
using AvInput = std::unique_ptr<AVFormatContext, AvInputClose>;

struct AvCodecContextFree {
    void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
using AvCodecContext = std::unique_ptr<AVCodecContext, AvCodecContextFree>;

struct AvPacketFree {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
using AvPacket = std::unique_ptr<AVPacket, AvPacketFree>;

struct AvFrameFree {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
using AvFrame = std::unique_ptr<AVFrame, AvFrameFree>;

struct AvBsfFree {
    void operator()(AVBSFContext* b) const noexcept { av_bsf_free(&b); }
};
using AvBsf = std::unique_ptr<AVBSFContext, AvBsfFree>;

struct SwsFree {
    void operator()(SwsContext* s) const noexcept { sws_freeContext(s); }
};
using Sws = std::unique_ptr<SwsContext, SwsFree>;

struct SwrFree {
    void operator()(SwrContext* s) const noexcept { swr_free(&s); }
};
using Swr = std::unique_ptr<SwrContext, SwrFree>;

struct AvAudioFifoFree {
    void operator()(AVAudioFifo* f) const noexcept { av_audio_fifo_free(f); }
};
using AvAudioFifo = std::unique_ptr<AVAudioFifo, AvAudioFifoFree>;

struct AvFree {
    void operator()(void* p) const noexcept { av_free(p); }
};
// A block from av_malloc.
using AvBlock = std::unique_ptr<uint8_t, AvFree>;

// An options dictionary; FFmpeg's calls take the address of the pointer (slot()).
class AvDict {
  public:
    AvDict() = default;
    ~AvDict() { av_dict_free(&dict_); }
    AvDict(AvDict&& other) noexcept : dict_(other.dict_) { other.dict_ = nullptr; }
    AvDict& operator=(AvDict&& other) noexcept {
        if (this != &other) {
            av_dict_free(&dict_);
            dict_ = other.dict_;
            other.dict_ = nullptr;
        }
        return *this;
    }
    AvDict(const AvDict&) = delete;
    AvDict& operator=(const AvDict&) = delete;

    AVDictionary** slot() noexcept { return &dict_; }
    AVDictionary* get() const noexcept { return dict_; }
    // False when FFmpeg could not store the entry.
    bool set(const std::string& key, const std::string& value) noexcept {
        return av_dict_set(&dict_, key.c_str(), value.c_str(), 0) >= 0;
    }

  private:
    AVDictionary* dict_ = nullptr;
};

// FFmpeg's text for an error code.
inline std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
    return text;
}

}  // namespace zarn::cxx
