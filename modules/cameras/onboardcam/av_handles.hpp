// Owning handles over the FFmpeg objects the camera works with.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

namespace onboard {

struct InputClose {
    void operator()(AVFormatContext* ctx) const noexcept { avformat_close_input(&ctx); }
};
// An open input (or one allocated and not yet opened).
using AvInput = std::unique_ptr<AVFormatContext, InputClose>;

struct PacketFree {
    void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
using AvPacket = std::unique_ptr<AVPacket, PacketFree>;

struct FrameFree {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
using AvFrame = std::unique_ptr<AVFrame, FrameFree>;

// A dictionary the caller owns; what avformat_open_input leaves in it is freed with it.
class AvDict {
  public:
    AvDict() = default;
    ~AvDict() { av_dict_free(&dict_); }
    AvDict(const AvDict&) = delete;
    AvDict& operator=(const AvDict&) = delete;

    bool set(const std::string& key, const std::string& value) noexcept {
        return av_dict_set(&dict_, key.c_str(), value.c_str(), 0) >= 0;
    }
    AVDictionary** slot() noexcept { return &dict_; }

  private:
    AVDictionary* dict_ = nullptr;
};

// FFmpeg's text for an error code.
inline std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace onboard
