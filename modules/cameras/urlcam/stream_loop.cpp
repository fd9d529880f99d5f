// The stream loop: choosing the streams of the opened input, then reading packets, timing them and handing
// video frames (with any KLV analytics that arrived before them) to the host until stopped or failed.
#include <time.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "audio_frames.hpp"
#include "host_log.hpp"
#include "trace_lines.hpp"
#include "url_camera.hpp"
#include "urlcam_klv.hpp"
#include "video_frames.hpp"
#include "zarn/api.h"
#include "zarn/codec.h"
#include "zarn/logger.h"
#include "zarn/utils.h"

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

namespace zarn::urlcam {
namespace {

int64_t wall_us() {
    return static_cast<int64_t>(get_timestamp());
}

int64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kMicrosPerSecond + ts.tv_nsec / 1000;
}

std::vector<StreamDesc> describe(const AVFormatContext& input) {
    std::vector<StreamDesc> streams;
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVCodecParameters* par = input.streams[i]->codecpar;
        streams.push_back({par->codec_type, par->codec_id, av_get_media_type_string(par->codec_type),
                           avcodec_get_name(par->codec_id), input.streams[i]});
    }
    return streams;
}

SharedBytes bytes_of(const uint8_t* data, int size) {
    if (!data || size <= 0) return nullptr;
    return std::make_shared<const Bytes>(data, data + size);
}

class StreamLoop {
  public:
    StreamLoop(UrlCamera& camera, zarn_deliver_fn deliver, void* deliver_data)
        : camera_(camera), input_(*camera.input), deliver_(deliver), deliver_data_(deliver_data) {}
    ~StreamLoop() { camera_.shared.klv_clock = nullptr; }
    StreamLoop(const StreamLoop&) = delete;
    StreamLoop& operator=(const StreamLoop&) = delete;

    int run();

  private:
    std::optional<StreamChoice> select();
    // 0, or FFmpeg's code of the failed set-up.
    int set_up(const StreamChoice& choice);
    int set_up_filter(AVStream& stream, const char* name);
    // false: the loop ends.
    bool on_packet(AVPacket& packet);
    bool on_video(AVPacket& packet);
    bool on_audio(AVPacket& packet);
    void receive_trace_line(const AVPacket& packet, MediaKind kind, int64_t previous_pts, int64_t abs_us,
                            int64_t arrival_us);
    void hand_over(FramePtr frame, MediaKind kind, int stream_index);

    UrlCamera& camera_;
    AVFormatContext& input_;
    zarn_deliver_fn deliver_;
    void* deliver_data_;
    LogLines log_;
    std::optional<StreamRun> run_;
    std::optional<VideoFrames> video_;
    std::optional<AudioFrames> audio_;
    zarn::cxx::AvBsf filter_;  // length-prefixed H.264/H.265 to Annex B
    zarn::cxx::AvPacket filtered_;
    bool input_changed_ = false;
};

std::optional<StreamChoice> StreamLoop::select() {
    const bool audio = camera_.config->audio_enabled;
    LogLines first;
    auto choice = select_streams(describe(input_), audio, first);
    // Inputs that announce their streams only with the packets (RTP and RTSP carrying MPEG-TS) are read
    // once to learn them.
    if (!choice && (input_.ctx_flags & AVFMTCTX_NOHEADER)) {
        const int rc = avformat_find_stream_info(&input_, nullptr);
        if (rc < 0) {
            zarn_log(LOG_ERROR, "Could not find stream information: %s (%d)\n",
                     zarn::cxx::av_error_text(rc).c_str(), rc);
            return std::nullopt;
        }
        choice = select_streams(describe(input_), audio, log_);
    } else {
        log_ = std::move(first);
    }
    write_lines(log_);
    return choice;
}

int StreamLoop::set_up_filter(AVStream& stream, const char* name) {
    const AVBitStreamFilter* kind = av_bsf_get_by_name(name);
    AVBSFContext* raw = nullptr;
    const int allocated = kind ? av_bsf_alloc(kind, &raw) : AVERROR_BSF_NOT_FOUND;
    if (allocated < 0) {
        zarn_log(LOG_ERROR, "Could not set up the %s filter: %s (%d)\n", name,
                 zarn::cxx::av_error_text(allocated).c_str(), allocated);
        return allocated;
    }
    filter_.reset(raw);
    int rc = avcodec_parameters_copy(raw->par_in, stream.codecpar);
    raw->time_base_in = stream.time_base;
    if (rc >= 0) rc = av_bsf_init(raw);
    if (rc < 0) {
        zarn_log(LOG_ERROR, "Could not set up the %s filter: %s (%d)\n", name,
                 zarn::cxx::av_error_text(rc).c_str(), rc);
        return rc;
    }
    filtered_.reset(av_packet_alloc());
    return filtered_ ? 0 : AVERROR(ENOMEM);
}

int StreamLoop::set_up(const StreamChoice& choice) {
    AVStream& video = *input_.streams[choice.video_index];
    AVCodecParameters& par = *video.codecpar;
    SharedBytes config = bytes_of(par.extradata, par.extradata_size);
    // Decided once for the stream: its packets are either all length-prefixed or all Annex B.
    if (choice.video_codec != VideoCodec::mjpeg &&
        is_configuration_record({par.extradata, static_cast<size_t>(std::max(par.extradata_size, 0))})) {
        const int rc = set_up_filter(
            video, choice.video_codec == VideoCodec::h264 ? "h264_mp4toannexb" : "hevc_mp4toannexb");
        if (rc < 0) return rc;
        config = bytes_of(filter_->par_out->extradata, filter_->par_out->extradata_size);
    }
    PictureSize size = starting_size({par.width, par.height}, config, [](auto sets, PictureSize& out) {
        int width = 0;
        int height = 0;
        if (zarn_get_video_size(sets.data(), sets.size(), &width, &height) != 0) return false;
        out = {width, height};
        return true;
    });
    if (par.width == 0 && par.height == 0) {
        par.width = size.width;
        par.height = size.height;
    }
    zarn_debug(4, "Video stream: %dx%d/%s, time base:%d/%d, extradata: %d\n", par.width, par.height,
               avcodec_get_name(par.codec_id), video.time_base.num, video.time_base.den, par.extradata_size);
    if (camera_.verbose() && config)
        zarn_verbose("[%08llx] \033[1m\033[32mVideo extradata\033[0m: '%s'\n", camera_.objid_hex(),
                     hex_dump(config->data(), config->size()).c_str());
    video_.emplace(choice.video_codec, config, size);

    const bool has_audio = choice.audio_index >= 0;
    if (has_audio) {
        const AVStream& audio = *input_.streams[choice.audio_index];
        const AVCodecParameters& apar = *audio.codecpar;
        log_audio_stream(
            {apar.sample_rate, apar.ch_layout.nb_channels, avcodec_get_name(apar.codec_id),
             audio.time_base.num, audio.time_base.den,
             apar.extradata ? std::span<const uint8_t>(apar.extradata,
                                                       static_cast<size_t>(std::max(apar.extradata_size, 0)))
                            : std::span<const uint8_t>()},
            camera_.verbose(), camera_.objid_hex(), log_);
    }
    const bool audio_known =
        has_audio && input_.streams[choice.audio_index]->codecpar->codec_id != AV_CODEC_ID_NONE;
    const AudioStart start = audio_start(has_audio, audio_known, camera_.probe_start_s != 0, log_);
    if (audio_known)
        audio_.emplace(*input_.streams[choice.audio_index], camera_.config->is_rtsp,
                       camera_.probe_start_s != 0, log_);
    camera_.chosen = choice;
    camera_.audio_unusable = start.probe_audio_done;
    if (start.audio_codec_stat)
        zarn_stats_insert_strings(camera_.shared.objid, "STAT_AUDIO_CODEC", start.audio_codec_stat,
                                  "STAT_AUDIO_CODEC_CONFIG", "", nullptr);

    const int64_t key_frame_limit_s =
        limit_seconds(zarn_host_get(kKeyFrameLimitVariable), kDefaultKeyFrameLimitS);
    run_.emplace(*camera_.config, choice, input_.nb_streams, monotonic_us(), log_,
                 key_frame_limit_s * kMicrosPerSecond);
    write_lines(log_);
    // KLV records take the time of their stream's slot when it has one, else the wall clock.
    camera_.shared.klv_clock = [this](int stream_index) -> int64_t {
        const StreamTimes* slot = run_->clock.table().find(stream_index);
        return slot && slot->abs != 0 ? slot->abs : wall_us();
    };
    return 0;
}

void StreamLoop::hand_over(FramePtr frame, MediaKind kind, int stream_index) {
    for (zarn_frame* f = frame.get(); f; f = zarn_frame_get_next(f)) {
        if (camera_.verbose()) {
            size_t size = 0;
            const auto* payload =
                static_cast<const uint8_t*>(zarn_frame_get_data(f, ZARN_FRAME_SLOT_PAYLOAD, &size));
            const StreamTimes* slot = run_->clock.table().find(stream_index);
            HandedOverFrame trace{camera_.objid_hex(),
                                  kind,
                                  {payload, payload ? size : 0},
                                  zarn_frame_get_pts_usec(f),
                                  slot ? slot->skew : 0,
                                  slot ? slot->skew_since : 0,
                                  wall_us(),
                                  0.0};
            zarn_verbose("%s", delivery_trace(trace).c_str());
        }
        run_->watchdog.frame_handed_over(kind, zarn_frame_is_key(f) != 0, monotonic_us());
        if (!camera_.stopping() && deliver_) deliver_(f, deliver_data_);
    }
}

bool StreamLoop::on_video(AVPacket& packet) {
    const AVStream& stream = *input_.streams[packet.stream_index];
    const int64_t arrival = wall_us();
    const TimedPacket timed{packet.stream_index, MediaKind::video, packet.pts,
                            TimeBase{stream.time_base.num, stream.time_base.den}};
    const PacketClock::Result timing =
        run_->clock.on_packet(timed, WallClock{arrival, wall_us()}, run_->audio, camera_.verbose(), log_);
    write_lines(log_);
    if (timing.verdict == Verdict::end_loop) return false;
    if (timing.verdict == Verdict::skip) return true;

    if (camera_.config->is_rtsp && av_packet_get_side_data(&packet, AV_PKT_DATA_PRFT, nullptr))
        run_->video_sender_report = true;
    receive_trace_line(packet, MediaKind::video, run_->last_video_pts, timing.abs_us, arrival);
    VideoFrames::Result built =
        video_->build({packet.data, static_cast<size_t>(packet.size)}, timing.handoff_us, camera_.shared,
                      camera_.probe_start_s != 0, log_);
    write_lines(log_);
    if (built.size_changed) {
        input_changed_ = true;
        camera_.shared.request_stop();
        return false;
    }
    if (built.frame) hand_over(std::move(built.frame), MediaKind::video, packet.stream_index);
    if (packet.pts != AV_NOPTS_VALUE) run_->last_video_pts = packet.pts;
    return true;
}

void StreamLoop::receive_trace_line(const AVPacket& packet, MediaKind kind, int64_t previous_pts,
                                    int64_t abs_us, int64_t arrival_us) {
    if (!camera_.verbose()) return;
    const AVStream& stream = *input_.streams[packet.stream_index];
    ReceivedPacket trace{camera_.objid_hex(),
                         kind,
                         {packet.data, static_cast<size_t>(packet.size)},
                         packet.flags,
                         packet.pts,
                         previous_pts,
                         TimeBase{stream.time_base.num, stream.time_base.den},
                         abs_us,
                         arrival_us,
                         run_->video_sender_report ? 1 : 0,
                         0};
    zarn_verbose("%s", receive_trace(trace).c_str());
}

bool StreamLoop::on_audio(AVPacket& packet) {
    const std::span<const uint8_t> data{packet.data, static_cast<size_t>(packet.size)};
    if (audio_ && !audio_->prepare(data, camera_.verbose(), camera_.objid_hex(), log_)) {
        write_lines(log_);
        return false;
    }
    const AVStream& stream = *input_.streams[packet.stream_index];
    const int64_t arrival = wall_us();
    const TimedPacket timed{packet.stream_index, MediaKind::audio, packet.pts,
                            TimeBase{stream.time_base.num, stream.time_base.den}};
    const PacketClock::Result timing =
        run_->clock.on_packet(timed, WallClock{arrival, wall_us()}, run_->audio, camera_.verbose(), log_);
    write_lines(log_);
    if (timing.verdict == Verdict::end_loop) return false;
    if (timing.verdict == Verdict::skip) return true;
    receive_trace_line(packet, MediaKind::audio, run_->last_audio_pts, timing.abs_us, arrival);
    if (audio_) {
        FramePtr chain = audio_->build(data, timing.handoff_us, run_->audio, camera_.shared, log_);
        write_lines(log_);
        if (chain) hand_over(std::move(chain), MediaKind::audio, packet.stream_index);
    }
    if (packet.pts != AV_NOPTS_VALUE) run_->last_audio_pts = packet.pts;
    return true;
}

bool StreamLoop::on_packet(AVPacket& packet) {
    const int index = packet.stream_index;
    if (index < 0 || static_cast<unsigned>(index) >= input_.nb_streams) return true;
    const AVCodecParameters& par = *input_.streams[index]->codecpar;
    if (par.codec_id == AV_CODEC_ID_SMPTE_KLV && packet.data && packet.size > 0)
        process_klv(camera_.shared, packet.data, packet.size, index);

    if (index == run_->choice.video_index) {
        if (camera_.stopping()) return false;
        if (!filter_) return on_video(packet);
        int rc = av_bsf_send_packet(filter_.get(), &packet);
        if (rc < 0) {
            zarn_log(LOG_ERROR, "Could not filter a video packet: %s (%d)\n",
                     zarn::cxx::av_error_text(rc).c_str(), rc);
            return true;
        }
        while ((rc = av_bsf_receive_packet(filter_.get(), filtered_.get())) >= 0) {
            filtered_->stream_index = index;
            const bool go_on = on_video(*filtered_);
            av_packet_unref(filtered_.get());
            if (!go_on) return false;
        }
        return true;
    }
    if (index == run_->choice.audio_index) {
        if (camera_.stopping()) return false;
        return on_audio(packet);
    }
    return true;
}

int StreamLoop::run() {
    const std::optional<StreamChoice> choice = select();
    if (!choice) return AVERROR_STREAM_NOT_FOUND;
    if (const int rc = set_up(*choice); rc < 0) return rc;

    zarn::cxx::AvPacket packet(av_packet_alloc());
    if (!packet) return AVERROR(ENOMEM);
    while (!camera_.stopping()) {
        const int rc = av_read_frame(&input_, packet.get());
        if (rc < 0) {
            const OpenConfig& config = *camera_.config;
            if (!(config.is_rtsp && camera_.rtsp_stop.load(std::memory_order_relaxed))) {
                zarn_log(LOG_ERROR, "Could not read frame from device: %s (%d)\n",
                         zarn::cxx::av_error_text(rc).c_str(), rc);
                if (config.is_rtsp && std::strcmp(config.transport, "udp") == 0 && rc == AVERROR(ETIMEDOUT))
                    zarn_log(LOG_ERROR, "Try to use RTP over TCP\n");
            }
            break;
        }
        const bool go_on = on_packet(*packet);
        av_packet_unref(packet.get());
        if (!go_on) break;
        if (run_->watchdog.expired(monotonic_us(), log_)) {
            write_lines(log_);
            break;
        }
    }
    return input_changed_ ? AVERROR_INPUT_CHANGED : 0;
}

}  // namespace

int stream_loop(UrlCamera& camera, zarn_deliver_fn deliver, void* deliver_data) {
    StreamLoop loop(camera, deliver, deliver_data);
    return loop.run();
}

}  // namespace zarn::urlcam
