// The verbose trace lines of the stream loop: one per packet received, one per frame handed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "stream_timing.hpp"

namespace zarn::urlcam {

struct ReceivedPacket {
    unsigned long long objid = 0;
    MediaKind kind = MediaKind::video;
    std::span<const uint8_t> data;
    int flags = 0;
    int64_t pts = AV_NOPTS_VALUE;  // raw
    int64_t previous_pts = 0;      // raw pts of the stream's previous packet
    TimeBase time_base;
    int64_t abs_us = 0;
    int64_t arrival_us = 0;
    int rtcp_synced = 0;  // RTSP: the video RTP state's sender-report flag
    int rtp_timestamp = 0;
};

// "<- [objid][V]: pkt->size: ..., abs pts: ..., now: ... '<first 128 bytes>.....'"
std::string receive_trace(const ReceivedPacket& packet);

struct HandedOverFrame {
    unsigned long long objid = 0;
    MediaKind kind = MediaKind::video;
    std::span<const uint8_t> payload;
    int64_t time_us = 0;
    int64_t skew_us = 0;        // the stream's last measured skew
    int64_t skew_since_us = 0;  // when a lasting skew was first seen, 0 for none
    int64_t now_us = 0;
    double jitter_ms = 0;
};

// "-> [objid][V] size: ..., abs pts: ..., skew: ..., jitter: ... '<first 320 bytes>.....'"; video frames show
// printable characters among their first 34 bytes as characters (the timestamp unit's text).
std::string delivery_trace(const HandedOverFrame& frame);

}  // namespace zarn::urlcam
