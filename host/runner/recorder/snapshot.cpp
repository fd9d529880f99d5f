#include "snapshot.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "zarn/ao2.h"
#include "zarn/cxx/ffmpeg.hpp"
#include "zarn/frame.h"

namespace zarn::recorder {

namespace {

struct FrameRelease {
    void operator()(zarn_frame* f) const noexcept {
        __ao2_cleanup_debug(f, "", __FILE__, __LINE__, __func__);
    }
};
using Frame = std::unique_ptr<zarn_frame, FrameRelease>;

void* borrowed(std::span<const uint8_t> d) {
    return const_cast<uint8_t*>(d.data());
}

}  // namespace

Snapshot::Snapshot(std::string objid, std::string path) : objid_(std::move(objid)), path_(std::move(path)) {}

Snapshot::~Snapshot() {
    zarn_video_decoder_destroy(&decoder_);
    zarn_video_encoder_destroy(&encoder_);
}

bool Snapshot::write_file(std::span<const uint8_t> jpeg) {
    // Readers never see a half-written picture: the new one replaces the old in one rename.
    const std::string temp = path_ + ".tmp";
    bool written = false;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
        out.close();
        written = !out.fail();
    }
    std::error_code ec;
    if (written) std::filesystem::rename(temp, path_, ec);
    if (written && !ec) return true;
    // A picture the disk did not take is not left behind half-written.
    std::filesystem::remove(temp, ec);
    return false;
}

bool Snapshot::take(int codec, std::span<const uint8_t> payload, std::span<const uint8_t> config) {
    if (payload.empty()) return false;
    if (codec == ZARN_CODEC_MJPEG) return write_file(payload);
    if (codec != ZARN_CODEC_H264 && codec != ZARN_CODEC_H265) return false;
    if (!decoder_ || decoder_codec_ != codec) {
        zarn_video_decoder_destroy(&decoder_);
        decoder_ = zarn_video_decoder_create(objid_.c_str(), codec, 0, 1);
        decoder_codec_ = codec;
        if (!decoder_) return false;
    }
    Frame frame(zarn_frame_alloc(objid_.c_str(), ZARN_FRAME_VIDEO));
    if (!frame) return false;
    zarn_frame_set_codec(frame.get(), codec);
    zarn_frame_set_data(frame.get(), ZARN_FRAME_SLOT_PAYLOAD, borrowed(payload), payload.size(),
                        ZARN_FRAME_DATA_BORROWED);
    if (!config.empty())
        zarn_frame_set_data(frame.get(), ZARN_FRAME_SLOT_CONFIG, borrowed(config), config.size(),
                            ZARN_FRAME_DATA_BORROWED);
    if (zarn_video_decoder_decode(decoder_, frame.get()) < 0) return false;
    const auto* picture =
        static_cast<const AVFrame*>(zarn_frame_get_data(frame.get(), ZARN_FRAME_SLOT_DECODED, nullptr));
    if (!picture) return false;
    if (!encoder_ || encoder_width_ != picture->width || encoder_height_ != picture->height) {
        zarn_video_encoder_destroy(&encoder_);
        encoder_ = zarn_video_encoder_create(objid_.c_str(), ZARN_CODEC_MJPEG, 1, 0, picture->width,
                                             picture->height);
        encoder_width_ = picture->width;
        encoder_height_ = picture->height;
        if (!encoder_) return false;
    }
    // The coded picture replaces the borrowed payload of slot 0.
    if (zarn_video_encoder_encode(encoder_, frame.get()) < 0) return false;
    size_t size = 0;
    const auto* jpeg =
        static_cast<const uint8_t*>(zarn_frame_get_data(frame.get(), ZARN_FRAME_SLOT_PAYLOAD, &size));
    if (!jpeg || zarn_frame_get_codec(frame.get()) != ZARN_CODEC_MJPEG) return false;
    return write_file({jpeg, size});
}

}  // namespace zarn::recorder
