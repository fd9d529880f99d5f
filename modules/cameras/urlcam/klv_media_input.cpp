// KLV data streams through libavformat.
#include "klv_media_input.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <cctype>
#include <memory>
#include <optional>

#include "klv_packet_sets.hpp"
#include "misb/klv_framing.hpp"
#include "zarn/cxx/ffmpeg.hpp"
#include "zarn/zarn.h"

namespace zarn::urlcam {
namespace {

constexpr size_t kTsPacket = 188;
constexpr size_t kM2tsPacket = 192;

using zarn::cxx::av_error_text;

// Sync bytes at the packet size from `first` on, over the bytes there are (at least one whole packet).
bool sync_every(const uint8_t* head, size_t n, size_t first, size_t step) {
    if (n < first + step) return false;
    for (size_t at = first; at < n && at < first + 8 * step; at += step)
        if (head[at] != 0x47) return false;
    return true;
}

// A packet's time in microseconds; none when it has none or it does not fit.
std::optional<int64_t> micros(int64_t t, AVRational time_base) {
    if (t == AV_NOPTS_VALUE || time_base.num <= 0 || time_base.den <= 0) return std::nullopt;
    const int64_t us = av_rescale_q(t, time_base, AVRational{1, 1000000});
    if (us == INT64_MIN || us == INT64_MAX) return std::nullopt;
    return us;
}

// The input's clock: a KLV packet without a time of its own (asynchronous metadata) takes the decode time of
// the latest timed packet before it.
class InputClock {
  public:
    std::optional<int64_t> time_of(const AVPacket& pkt, AVRational time_base, bool klv) {
        const std::optional<int64_t> own = micros(pkt.pts != AV_NOPTS_VALUE ? pkt.pts : pkt.dts, time_base);
        if (!klv) {
            if (auto decode = micros(pkt.dts != AV_NOPTS_VALUE ? pkt.dts : pkt.pts, time_base))
                latest_ = decode;
            return latest_;
        }
        return own ? own : latest_;
    }

  private:
    std::optional<int64_t> latest_;
};

}  // namespace

bool names_stream_url(const std::string& name) {
    if (name.rfind("file:", 0) == 0 || name.rfind("pipe:", 0) == 0) return true;
    const size_t colon = name.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return std::isalpha(static_cast<unsigned char>(name[0])) != 0;
}

KlvInputKind classify_klv_bytes(const uint8_t* head, size_t n) {
    if (n >= 4 && misb::universal_key_match(head, n) >= 4) return KlvInputKind::local_sets;
    if (sync_every(head, n, 0, kTsPacket) || sync_every(head, n, 4, kM2tsPacket)) return KlvInputKind::media;
    return KlvInputKind::local_sets;
}

int decode_media_klv(const std::string& url, const std::string& shown_name, const MediaKlvOptions& options,
                     const std::function<void(const std::string&)>& print,
                     const std::function<void(const std::string&)>& complain) {
    zarn::cxx::AvDict open_options;
    // A network read that gets nothing for the time-out fails instead of blocking (rw_timeout for every
    // protocol, timeout for the RTSP/UDP/TCP sockets).
    const std::string timeout = std::to_string(options.timeout_us);
    av_dict_set(open_options.slot(), "rw_timeout", timeout.c_str(), 0);
    av_dict_set(open_options.slot(), "timeout", timeout.c_str(), 0);

    AVFormatContext* raw_ctx = nullptr;
    const int opened = avformat_open_input(&raw_ctx, url.c_str(), nullptr, open_options.slot());
    zarn::cxx::AvInput input(raw_ctx);
    if (opened < 0) {
        complain("cannot open '" + shown_name + "': " + av_error_text(opened));
        return 2;
    }
    zarn::cxx::AvPacket pkt(av_packet_alloc());
    if (!pkt) {
        complain("out of memory");
        return 2;
    }

    InputClock clock;
    uint64_t sets = 0;
    bool klv_seen = false;
    const bool network = url.rfind("file:", 0) != 0 && url.rfind("pipe:", 0) != 0;
    std::string lines;
    for (;;) {
        const int rc = av_read_frame(input.get(), pkt.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            // A stream that sent nothing for the time-out has ended (the read gives up with EIO or ETIMEDOUT,
            // by protocol); anything else is a failure.
            if (klv_seen && network && (rc == AVERROR(EIO) || rc == AVERROR(ETIMEDOUT))) {
                complain("no data from '" + shown_name + "' for " +
                         std::to_string(options.timeout_us / 1000000) + " s: done");
                break;
            }
            complain("cannot read '" + shown_name + "': " + av_error_text(rc));
            return 2;
        }
        const int index = pkt->stream_index;
        if (index < 0 || static_cast<unsigned>(index) >= input->nb_streams) {
            av_packet_unref(pkt.get());
            continue;
        }
        const AVStream* stream = input->streams[index];
        const bool klv = stream->codecpar->codec_id == AV_CODEC_ID_SMPTE_KLV;
        const std::optional<int64_t> time = clock.time_of(*pkt, stream->time_base, klv);
        if (klv) {
            klv_seen = true;
            lines.clear();
            const size_t left = options.max_sets ? options.max_sets - sets : 0;
            const PacketSets decoded =
                append_packet_sets(lines, pkt->data, static_cast<size_t>(pkt->size), index, time,
                                   static_cast<int64_t>(get_timestamp()), left);
            sets += decoded.sets;
            if (!lines.empty()) print(lines);
            if (decoded.skipped && (!options.max_sets || sets < options.max_sets))
                complain("stream " + std::to_string(index) + ": " + std::to_string(decoded.skipped) +
                         " bytes of a packet left out: " + decoded.problem);
        }
        av_packet_unref(pkt.get());
        if (options.max_sets && sets >= options.max_sets) return 0;
    }
    if (!klv_seen) {
        complain("'" + shown_name + "' holds no KLV data stream");
        return 2;
    }
    return 0;
}

}  // namespace zarn::urlcam
