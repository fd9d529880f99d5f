// Pictures per second through zarn_video_encoder_encode (720p YUYV 4:2:2 from a camera, converted and coded
// to H.264) against the same conversion and libx264 settings driven through libavcodec directly. Prints both
// rates and their ratio; not a pass/fail test.
#include <chrono>
#include <cstdio>
#include <vector>

#include "zarn/ao2.h"
#include "zarn/codec.h"
#include "zarn/cxx/ffmpeg.hpp"

extern "C" {
#include <libavutil/opt.h>
}

namespace {

constexpr int kW = 1280;
constexpr int kH = 720;
constexpr int kFrames = 150;

std::vector<zarn::cxx::AvFrame> camera_pictures() {
    std::vector<zarn::cxx::AvFrame> pictures;
    for (int n = 0; n < 10; ++n) {
        zarn::cxx::AvFrame f(av_frame_alloc());
        f->width = kW;
        f->height = kH;
        f->format = AV_PIX_FMT_YUYV422;
        if (av_frame_get_buffer(f.get(), 0) < 0) return {};
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW * 2; ++x)
                f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(x + y + n * 9);
        pictures.push_back(std::move(f));
    }
    return pictures;
}

double host_rate(const std::vector<zarn::cxx::AvFrame>& pictures, size_t& bytes) {
    zarn_video_encoder* enc = zarn_video_encoder_create("bench", ZARN_CODEC_H264, 30, 1500000, kW, kH);
    if (!enc) return 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
        zarn_frame* f = zarn_frame_alloc("bench", ZARN_FRAME_VIDEO);
        zarn_frame_set_data(f, ZARN_FRAME_SLOT_DECODED, pictures[i % pictures.size()].get(), 0,
                            ZARN_FRAME_DATA_BORROWED);
        if (zarn_video_encoder_encode(enc, f) == 0) {
            size_t size = 0;
            zarn_frame_get_data(f, ZARN_FRAME_SLOT_PAYLOAD, &size);
            bytes += size;
        }
        __ao2_ref(f, -1, "bench", __FILE__, __LINE__, __func__);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    zarn_video_encoder_destroy(&enc);
    return kFrames / took.count();
}

double direct_rate(const std::vector<zarn::cxx::AvFrame>& pictures, size_t& bytes) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    zarn::cxx::AvCodecContext ctx(avcodec_alloc_context3(codec));
    ctx->width = kW;
    ctx->height = kH;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 30};
    ctx->framerate = AVRational{30, 1};
    ctx->max_b_frames = 0;
    ctx->gop_size = 60;
    ctx->bit_rate = ctx->rc_max_rate = ctx->rc_buffer_size = 1500000;
    av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return 0;
    zarn::cxx::Sws sws(sws_getContext(kW, kH, AV_PIX_FMT_YUYV422, kW, kH, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                      nullptr, nullptr, nullptr));
    zarn::cxx::AvFrame out(av_frame_alloc());
    out->width = kW;
    out->height = kH;
    out->format = AV_PIX_FMT_YUV420P;
    if (av_frame_get_buffer(out.get(), 0) < 0) return 0;
    zarn::cxx::AvPacket pkt(av_packet_alloc());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
        const AVFrame* in = pictures[i % pictures.size()].get();
        if (av_frame_make_writable(out.get()) < 0) return 0;
        sws_scale(sws.get(), in->data, in->linesize, 0, kH, out->data, out->linesize);
        out->pts = i;
        if (avcodec_send_frame(ctx.get(), out.get()) < 0) return 0;
        while (avcodec_receive_packet(ctx.get(), pkt.get()) == 0) {
            bytes += static_cast<size_t>(pkt->size);
            av_packet_unref(pkt.get());
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return kFrames / took.count();
}

}  // namespace

int main() {
    const auto pictures = camera_pictures();
    if (pictures.empty()) return 1;
    size_t host_bytes = 0;
    size_t direct_bytes = 0;
    const double direct = direct_rate(pictures, direct_bytes);
    const double host = host_rate(pictures, host_bytes);
    if (host <= 0 || direct <= 0) {
        std::fprintf(stderr, "an encoder could not be opened\n");
        return 1;
    }
    std::printf("720p YUYV -> H.264, %d pictures\n", kFrames);
    std::printf("  host encoder:     %7.1f pictures/s, %zu bytes\n", host, host_bytes);
    std::printf("  libavcodec alone: %7.1f pictures/s, %zu bytes\n", direct, direct_bytes);
    std::printf("  ratio host/direct: %.2f\n", host / direct);
    return 0;
}
