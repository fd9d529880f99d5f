// Test support for the host media services: frame references, streams read through libavformat, test
// pictures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zarn/ao2.h"
#include "zarn/cxx/ffmpeg.hpp"
#include "zarn/frame.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace zarn::test {

// One reference of a frame.
class FrameRef {
  public:
    explicit FrameRef(zarn_frame* f = nullptr) : f_(f) {}
    ~FrameRef() { __ao2_cleanup_debug(f_, "", __FILE__, __LINE__, __func__); }
    FrameRef(FrameRef&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
    FrameRef(const FrameRef&) = delete;
    FrameRef& operator=(const FrameRef&) = delete;
    zarn_frame* get() const { return f_; }
    zarn_frame* release() {
        zarn_frame* f = f_;
        f_ = nullptr;
        return f;
    }

  private:
    zarn_frame* f_;
};

inline std::vector<uint8_t> slot(const zarn_frame* f, int s) {
    size_t size = 0;
    const auto* data = static_cast<const uint8_t*>(zarn_frame_get_data(f, s, &size));
    return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>{};
}

// The first video stream of a media file: parameter sets, coded size and packets.
struct VideoStream {
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> extradata;
    std::vector<std::vector<uint8_t>> packets;
};

inline VideoStream read_video_stream(const std::string& path, size_t max_packets = 1000) {
    VideoStream vs;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return vs;
    }
    zarn::cxx::AvInput input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) {
        ADD_FAILURE() << "no stream info in " << path;
        return vs;
    }
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) {
        ADD_FAILURE() << "no video stream in " << path;
        return vs;
    }
    const AVCodecParameters* par = input->streams[index]->codecpar;
    vs.codec = par->codec_id;
    vs.width = par->width;
    vs.height = par->height;
    if (par->extradata) vs.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    zarn::cxx::AvPacket pkt(av_packet_alloc());
    while (vs.packets.size() < max_packets && av_read_frame(input.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == index) vs.packets.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt.get());
    }
    return vs;
}

// A moving test pattern of w x h in a planar YUV or packed format, numbered n.
inline zarn::cxx::AvFrame test_picture(int w, int h, AVPixelFormat format, int n) {
    zarn::cxx::AvFrame f(av_frame_alloc());
    f->width = w;
    f->height = h;
    f->format = format;
    if (av_frame_get_buffer(f.get(), 0) < 0) return {};
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    for (int p = 0; p < 4 && f->data[p]; ++p) {
        const int ph = p == 0 ? h : AV_CEIL_RSHIFT(h, d->log2_chroma_h);
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < f->linesize[p]; ++x)
                f->data[p][y * f->linesize[p] + x] =
                    static_cast<uint8_t>((x + y * 2 + n * 8 + p * 64) & 0xff);
    }
    return f;
}

}  // namespace zarn::test
