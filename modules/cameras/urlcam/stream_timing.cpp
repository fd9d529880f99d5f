#include "stream_timing.hpp"

namespace zarn::urlcam {

namespace {

// A drift up to this size is noise, not skew.
constexpr int64_t kSkewToleranceUs = 30000;
// A drift that lasts longer than this moves the stream's origin.
constexpr int64_t kSkewLastingUs = 9999999;
// Audio drifting further than this cannot be followed.
constexpr int64_t kAbnormalAudioSkewUs = 3000000;
// An audio time this far from the previous one is skipped.
constexpr int64_t kAbnormalAudioJumpUs = 30000000;
constexpr int32_t kMaxBackward = 60;
constexpr int32_t kMaxAbnormalAudio = 31;

long secs(int64_t us) {
    return static_cast<long>(us / kMicrosPerSecond);
}

long micros(int64_t us) {
    return static_cast<long>(us % kMicrosPerSecond);
}

bool opposite_signs(int64_t a, int64_t b) {
    return (a > 0 && b < 0) || (a < 0 && b > 0);
}

}  // namespace

StreamTimingTable::StreamTimingTable(size_t stream_count)
    : slots_(stream_count < kMaxStreams ? stream_count : kMaxStreams) {}

StreamTimes* StreamTimingTable::slot(int index) {
    if (index < 0 || static_cast<size_t>(index) >= kMaxStreams) return nullptr;
    const auto at = static_cast<size_t>(index);
    if (at >= slots_.size()) {
        StreamTimes fresh;
        if (origins_set_) fresh.origin = first_arrival_;
        slots_.resize(at + 1, fresh);
    }
    return &slots_[at];
}

const StreamTimes* StreamTimingTable::find(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= slots_.size()) return nullptr;
    return &slots_[static_cast<size_t>(index)];
}

void StreamTimingTable::set_origins(int64_t arrival_us) {
    origins_set_ = true;
    first_arrival_ = arrival_us;
    for (auto& s : slots_) s.origin = arrival_us;
}

Verdict calculate_abs_pts(StreamTimingTable& table, const TimedPacket& packet, const WallClock& clock,
                          bool is_rtsp, AudioTimes& audio, bool verbose, LogLines& log) {
    if (!table.origins_set()) table.set_origins(clock.arrival_us);
    StreamTimes* s = table.slot(packet.stream_index);
    if (!s) return Verdict::skip;
    const int64_t now = clock.now_us;

    if (!is_rtsp) {
        s->abs = now;
        s->skew = 0;
        s->skew_since = 0;
        return Verdict::use;
    }

    // A time that cannot be placed (no pts, or a sum out of range) is taken as no pts.
    const auto p = to_micros(packet.pts, packet.time_base);
    const auto t = p ? checked_add(s->origin, *p) : std::nullopt;
    const auto drift = t ? checked_sub(now, *t) : std::nullopt;
    const auto re_origin = p ? checked_sub(now, *p) : std::nullopt;  // origin + drift, when it moves
    if (!drift || !re_origin) {
        s->abs = s->origin;
        return Verdict::use;
    }
    const int64_t d = *drift;
    s->abs = *t;
    const char* name = media_name(packet.kind);

    if (s->skew == 0) {
        // The first packet of the stream: its time is its arrival, and the origin takes the difference.
        s->skew = d;
        if (verbose)
            log.at().verbose("Adding initial skew to %s stream: %ldus\n", name, static_cast<long>(d));
        s->abs = now;
        s->origin = *re_origin;
        return Verdict::use;
    }

    if (opposite_signs(d, s->skew) || magnitude(d) <= kSkewToleranceUs) {
        s->skew_since = 0;
        s->skew = d;
        return Verdict::use;
    }

    if (s->skew_since == 0) {
        s->skew_since = now;
        return Verdict::use;
    }
    if (packet.kind == MediaKind::audio && magnitude(d) > kAbnormalAudioSkewUs) {
        log.at().error("Abnormal skew %ld.%d\n", secs(d), static_cast<int>(magnitude(d) % kMicrosPerSecond));
        return Verdict::end_loop;
    }
    const auto lasted = checked_sub(now, s->skew_since);
    if (!lasted || *lasted > kSkewLastingUs) {
        log.at().debug(4, "Applying skew to %s pts: %ld.%d\n", name, secs(d),
                       static_cast<int>(magnitude(d) % kMicrosPerSecond));
        s->skew_since = 0;
        s->origin = *re_origin;
        s->abs = now;
        if (packet.kind == MediaKind::audio) {
            // A cleared audio time stays cleared: moving it would make it a time near zero, and the next gap
            // measurement would ask for an unbounded run of silence.
            if (audio.last_audio_time != 0) audio.last_audio_time = saturating_add(audio.last_audio_time, d);
            if (audio.encoder_pts != 0) audio.encoder_pts = saturating_add(audio.encoder_pts, d);
        }
    }
    s->skew = d;
    return Verdict::use;
}

Verdict time_guard(StreamTimingTable& table, int stream_index, MediaKind kind, AudioTimes& audio,
                   LogLines& log) {
    StreamTimes* s = table.slot(stream_index);
    if (!s) return Verdict::skip;
    const bool video = kind == MediaKind::video;
    const char* name = media_name(kind);
    const int64_t cur = s->abs;
    const int64_t prev = s->last;
    bool not_increasing = false;

    if (cur == prev) {
        log.at().debug(4, "Weird time of the %s frame from remote source:  (%ld.%06ld == %ld.%06ld)\n", name,
                       secs(cur), micros(cur), secs(prev), micros(prev));
        s->abs = saturating_add(cur, video ? 3000 : 384);
        not_increasing = true;
    } else if (cur < prev) {
        if (s->backward == 10) {
            log.at().debug(
                4, "Oops, time of %s stream went backwards more than ten times (%ld.%06ld < %ld.%06ld)\n",
                name, secs(cur), micros(cur), secs(prev), micros(prev));
        } else {
            log.at().debug(4, "Oops, time of %s stream went backwards (%ld.%06ld < %ld.%06ld)\n", name,
                           secs(cur), micros(cur), secs(prev), micros(prev));
        }
        s->abs = saturating_add(prev, video ? 15000 : 384);
        not_increasing = true;
    } else {
        s->backward = 0;
    }

    if (not_increasing) {
        ++s->backward;
        if (!video) {
            audio.lost_audio_us = 0;
            audio.last_audio_time = 0;
            if (audio.encoder_pts != 0) audio.encoder_pts = saturating_add(audio.encoder_pts, 384);
        }
        if (s->backward > kMaxBackward) {
            log.at().error(
                "Time is going backward for a long time period, and we can do nothig. Stop it :(\n");
            return Verdict::end_loop;
        }
    }

    if (!video) {
        if (prev != 0 && distance(prev, s->abs) > kAbnormalAudioJumpUs) {
            log.at().error("Abnormal %s pts: %ld.%06ld. Expected ~%ld.%06ld. Skipping frame...\n", name,
                           secs(s->abs), micros(s->abs), secs(prev), micros(prev));
            const int32_t before = audio.abnormal_pts_count++;
            return before >= kMaxAbnormalAudio ? Verdict::end_loop : Verdict::skip;
        }
        audio.abnormal_pts_count = 0;
    }
    s->last = s->abs;
    return Verdict::use;
}

PacketClock::Result PacketClock::on_packet(const TimedPacket& packet, const WallClock& clock,
                                           AudioTimes& audio, bool verbose, LogLines& log) {
    Result result;
    result.verdict = calculate_abs_pts(table_, packet, clock, is_rtsp_, audio, verbose, log);
    if (result.verdict == Verdict::use)
        result.verdict = time_guard(table_, packet.stream_index, packet.kind, audio, log);
    if (const StreamTimes* s = table_.find(packet.stream_index)) result.abs_us = s->abs;
    result.handoff_us = (is_rtsp_ && follow_rtp_time_) ? result.abs_us : clock.arrival_us;
    return result;
}

bool KeyFrameWatchdog::expired(int64_t monotonic_us, LogLines& log) const {
    const auto since = checked_sub(monotonic_us, last_key_us_);
    if (!since || *since < limit_us_) return false;
    log.at().error("Device did not send us key frames last 30 secs.\n");
    return true;
}

}  // namespace zarn::urlcam
