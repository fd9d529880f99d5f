// Small pieces the host codecs share: packets from host bytes, one-picture decoding, host heap copies and
// error lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "zarn/cxx/ffmpeg.hpp"
#include "zarn/frame.h"

namespace zarn::media {

// Fills pkt with head followed by body (FFmpeg's zero padding after them). 0 or a negative AVERROR.
int fill_packet(AVPacket* pkt, std::span<const uint8_t> head, std::span<const uint8_t> body);

// Hands pkt to the decoder and takes one decoded frame into out: 0, AVERROR(EAGAIN) when none is ready yet,
// another negative AVERROR on failure. A decoder still holding output takes the packet after giving it.
int decode_one(AVCodecContext* ctx, AVPacket* pkt, AVFrame* out);

// A host heap block (__zarn_malloc) holding a copy of bytes, or nullptr.
void* heap_copy(std::span<const uint8_t> bytes);
// Frees a host heap block (nullptr allowed).
void heap_free(void* block);

// Logs an FFmpeg failure of a device's codec at ERROR, with the caller's position.
void log_av_failure_at(const char* file, int line, const char* function, const std::string& objid,
                       const char* what, int code);
#define log_av_failure(function, objid, what, code) \
    ::zarn::media::log_av_failure_at(__FILE__, __LINE__, (function), (objid), (what), (code))

// Bytes of a frame slot.
std::span<const uint8_t> slot_bytes(const ::zarn_frame* frame, int slot);

}  // namespace zarn::media
