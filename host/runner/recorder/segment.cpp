#include "segment.hpp"

#include <jansson.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "zarn/frame.h"
#include "zarn/logger.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

namespace zarn::recorder {

namespace fs = std::filesystem;

namespace {

constexpr AVRational kMicros{1, 1000000};

void check(int ret, const char* what) {
    if (ret < 0) throw std::runtime_error(std::string(what) + ": " + zarn::cxx::av_error_text(ret));
}

void set_extradata(AVCodecParameters* par, std::span<const uint8_t> data) {
    if (data.empty()) return;
    par->extradata = static_cast<uint8_t*>(av_mallocz(data.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) throw std::bad_alloc();
    std::copy(data.begin(), data.end(), par->extradata);
    par->extradata_size = static_cast<int>(data.size());
}

AVCodecID video_codec_id(int codec) {
    switch (codec) {
        case ZARN_CODEC_H264:
            return AV_CODEC_ID_H264;
        case ZARN_CODEC_H265:
            return AV_CODEC_ID_HEVC;
        default:
            return AV_CODEC_ID_MJPEG;
    }
}

bool starts_with_start_code(std::span<const uint8_t> d) {
    return (d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) ||
           (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}

// One compact JSON line; jansson escapes every string it writes.
void write_json_line(std::ofstream& out, json_t* line) {
    char* text = json_dumps(line, JSON_COMPACT);
    if (text) out << text << '\n';
    free(text);
}

}  // namespace

void Segment::OutputClose::operator()(AVFormatContext* c) const noexcept {
    if (!c) return;
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
}

const char* Segment::extension(int codec) {
    return codec == ZARN_CODEC_MJPEG ? ".mkv" : ".ts";
}

Segment::Segment(const std::string& dir, const std::string& stem, int64_t start_usec,
                 const VideoFormat& video, const AudioFormat* audio)
    : start_usec_(start_usec), video_format_(video), pkt_(av_packet_alloc()) {
    if (!pkt_) throw std::bad_alloc();
    matroska_ = video.codec == ZARN_CODEC_MJPEG;
    annexb_ = !matroska_ && starts_with_start_code(video.config);
    final_path_ = (fs::path(dir) / (stem + extension(video.codec))).string();
    part_path_ = final_path_ + ".part";
    klv_path_ = (fs::path(dir) / (stem + ".jsonl")).string();

    AVFormatContext* raw = nullptr;
    check(
        avformat_alloc_output_context2(&raw, nullptr, matroska_ ? "matroska" : "mpegts", part_path_.c_str()),
        "Could not set up the muxer");
    ctx_.reset(raw);

    video_ = avformat_new_stream(ctx_.get(), nullptr);
    if (!video_) throw std::bad_alloc();
    video_->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video_->codecpar->codec_id = video_codec_id(video.codec);
    video_->codecpar->width = video.size.width;
    video_->codecpar->height = video.size.height;
    video_->time_base = matroska_ ? AVRational{1, 1000} : AVRational{1, 90000};
    // MPEG-TS gets the parameter sets in-band; a configuration record in another form goes in the header.
    if (!annexb_ && !matroska_) set_extradata(video_->codecpar, video.config);

    if (audio) {
        audio_ = avformat_new_stream(ctx_.get(), nullptr);
        if (!audio_) throw std::bad_alloc();
        audio_->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        audio_->codecpar->codec_id = AV_CODEC_ID_AAC;
        audio_->codecpar->sample_rate = audio->aac.sample_rate;
        av_channel_layout_default(&audio_->codecpar->ch_layout,
                                  audio->aac.channels > 0 ? audio->aac.channels : 1);
        audio_->codecpar->frame_size = 1024;
        audio_->time_base = AVRational{1, audio->aac.sample_rate};
        set_extradata(audio_->codecpar, audio->config);
        aac_rate_ = audio->aac.sample_rate;
    }

    check(avio_open(&ctx_->pb, part_path_.c_str(), AVIO_FLAG_WRITE), "Could not create the segment file");
    check(avformat_write_header(ctx_.get(), nullptr), "Could not write the segment header");
}

Segment::~Segment() {
    close();
}

bool Segment::write_packet(AVStream* st, std::span<const uint8_t> data, int64_t pts_usec, bool key,
                           int64_t& last_pts, bool bump) {
    if (error_ != 0 || data.empty()) return error_ == 0;
    int64_t pts = av_rescale_q(pts_usec - start_usec_, kMicros, st->time_base);
    if (pts < 0) return true;
    if (pts <= last_pts) {
        // Video keeps every access unit (one tick later); audio that is not after the last frame is left out.
        if (!bump) return true;
        pts = last_pts + 1;
    }
    if (av_new_packet(pkt_.get(), static_cast<int>(data.size())) < 0) return false;
    std::copy(data.begin(), data.end(), pkt_->data);
    pkt_->stream_index = st->index;
    pkt_->pts = pkt_->dts = pts;
    if (key) pkt_->flags |= AV_PKT_FLAG_KEY;
    const int ret = av_interleaved_write_frame(ctx_.get(), pkt_.get());
    av_packet_unref(pkt_.get());
    if (ret < 0) {
        // The owner reports it: a full disk is one message, not one per frame.
        error_ = ret;
        return false;
    }
    last_pts = pts;
    ++packets_;
    return true;
}

bool Segment::write_video(std::span<const uint8_t> payload, int64_t pts_usec, bool key) {
    if (!key || !annexb_) return write_packet(video_, payload, pts_usec, key, last_video_, true);
    // The camera strips in-band parameter sets: a decoder joining at this key frame needs them here.
    buffer_.assign(video_format_.config.begin(), video_format_.config.end());
    buffer_.insert(buffer_.end(), payload.begin(), payload.end());
    return write_packet(video_, buffer_, pts_usec, key, last_video_, true);
}

bool Segment::write_audio(std::span<const uint8_t> payload, int64_t pts_usec) {
    if (!audio_) return true;
    const auto frames = adts_frames(payload);
    if (frames.empty()) return write_packet(audio_, payload, pts_usec, true, last_audio_, false);
    int64_t index = 0;
    for (const auto& f : frames) {
        // A payload may hold several AAC frames of 1024 samples each, back to back.
        const int64_t at = pts_usec + av_rescale(index++ * 1024, 1000000, aac_rate_);
        // MPEG-TS carries ADTS as it is; Matroska wants the raw frame (its configuration is in the header).
        const auto frame = matroska_ ? payload.subspan(f.offset + f.header, f.size - f.header)
                                     : payload.subspan(f.offset, f.size);
        if (!write_packet(audio_, frame, at, true, last_audio_, false)) return false;
    }
    return true;
}

void Segment::write_klv(const std::string& records, int64_t frame_usec, int64_t recorded_usec) {
    if (klv_failed_) return;
    if (!klv_.is_open()) {
        klv_.open(klv_path_, std::ios::app);
        if (!klv_) {
            zarn_log(LOG_ERROR, "Could not create %s", klv_path_.c_str());
            klv_failed_ = true;
            return;
        }
    }
    json_error_t error;
    json_t* parsed = json_loads(records.c_str(), JSON_DECODE_ANY, &error);
    auto emit = [&](json_t* record) {
        json_t* line = json_object();
        json_object_set_new(line, "time", json_integer(frame_usec));
        json_object_set_new(line, "offset",
                            json_real(static_cast<double>(recorded_usec - start_usec_) / 1e6));
        json_object_set(line, "record", record);
        write_json_line(klv_, line);
        json_decref(line);
    };
    if (json_is_array(parsed)) {
        size_t i = 0;
        json_t* record = nullptr;
        json_array_foreach(parsed, i, record) emit(record);
    } else {
        // json_string refuses text that is not UTF-8: such a record is left out.
        if (json_t* text = json_string(records.c_str())) {
            emit(text);
            json_decref(text);
        }
    }
    json_decref(parsed);
    klv_.flush();
    if (klv_) {
        klv_written_ = static_cast<uintmax_t>(klv_.tellp());
        return;
    }
    // A disk that took part of a line: the file ends with the last whole one, and takes no more.
    klv_failed_ = true;
    klv_.close();
    std::error_code ec;
    fs::resize_file(klv_path_, klv_written_, ec);
}

std::string Segment::error_text() const {
    return error_ != 0 ? zarn::cxx::av_error_text(error_) : std::string();
}

std::string Segment::close() {
    if (closed_) return {};
    closed_ = true;
    if (klv_.is_open()) klv_.close();
    if (packets_ > 0) {
        const int ret = av_write_trailer(ctx_.get());
        if (ret < 0 && error_ == 0) error_ = ret;
    }
    const int ret = avio_closep(&ctx_->pb);
    if (ret < 0 && error_ == 0) error_ = ret;
    ctx_.reset();
    std::error_code ec;
    // After a failed write only what a player can read is kept: MPEG-TS and Matroska play up to where the
    // disk took them, an empty or header-only file does not.
    if (packets_ == 0 || (error_ != 0 && !readable(part_path_))) {
        fs::remove(part_path_, ec);
        fs::remove(klv_path_, ec);
        return {};
    }
    fs::rename(part_path_, final_path_, ec);
    if (ec) {
        zarn_log(LOG_ERROR, "Could not rename %s: %s", part_path_.c_str(), ec.message().c_str());
        return {};
    }
    return final_path_;
}

bool Segment::readable(const std::string& path) {
    std::error_code ec;
    if (fs::file_size(path, ec) == 0 || ec) return false;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return false;
    zarn::cxx::AvInput input(raw);
    zarn::cxx::AvPacket pkt(av_packet_alloc());
    if (!pkt) return false;
    while (av_read_frame(input.get(), pkt.get()) >= 0) {
        const bool video =
            input->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && pkt->size > 0;
        av_packet_unref(pkt.get());
        if (video) return true;
    }
    return false;
}

}  // namespace zarn::recorder
