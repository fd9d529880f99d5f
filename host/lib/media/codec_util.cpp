// Shared pieces of the host codecs.
#include "media/codec_util.hpp"

#include <cstring>

#include "zarn/frame.h"
#include "zarn/logger.h"
#include "zarn/memory.h"

namespace zarn::media {

int fill_packet(AVPacket* pkt, std::span<const uint8_t> head, std::span<const uint8_t> body) {
    av_packet_unref(pkt);
    const size_t total = head.size() + body.size();
    if (total == 0 || total > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return AVERROR(EINVAL);
    const int ret = av_new_packet(pkt, static_cast<int>(total));
    if (ret < 0) return ret;
    if (!head.empty()) std::memcpy(pkt->data, head.data(), head.size());
    if (!body.empty()) std::memcpy(pkt->data + head.size(), body.data(), body.size());
    return 0;
}

int decode_one(AVCodecContext* ctx, AVPacket* pkt, AVFrame* out) {
    int ret = avcodec_send_packet(ctx, pkt);
    if (ret == AVERROR(EAGAIN)) {
        // Output is waiting: take it first, then the decoder has room for the packet.
        ret = avcodec_receive_frame(ctx, out);
        if (ret < 0) return ret;
        const int sent = avcodec_send_packet(ctx, pkt);
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            av_frame_unref(out);
            return sent;
        }
        return 0;
    }
    if (ret < 0) return ret;
    return avcodec_receive_frame(ctx, out);
}

void* heap_copy(std::span<const uint8_t> bytes) {
    void* block = __zarn_malloc(bytes.size(), __FILE__, __LINE__, __func__);
    if (block && !bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    return block;
}

void heap_free(void* block) {
    __zarn_free(block, __FILE__, __LINE__, __func__);
}

void log_av_failure_at(const char* file, int line, const char* function, const std::string& objid,
                       const char* what, int code) {
    zarn_log(ZARN_LOG_LEVEL_ERROR, file, line, function, "[%s] %s: %s (%d)", objid.c_str(), what,
             zarn::cxx::av_error_text(code).c_str(), code);
}

std::span<const uint8_t> slot_bytes(const ::zarn_frame* frame, int slot) {
    size_t size = 0;
    const auto* data = static_cast<const uint8_t*>(zarn_frame_get_data(frame, slot, &size));
    if (!data) return {};
    return {data, size};
}

}  // namespace zarn::media
