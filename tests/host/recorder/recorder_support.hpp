// Test support for the recorder: coded frames made with the host's encoders (H.264 with its parameter sets
// moved to slot 2 as a camera delivers them, MJPEG, ADTS AAC), and recorded files read back.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "media_support.hpp"
#include "recorder.hpp"
#include "subprocess.hpp"
#include "zarn/codec.h"
#include "zarn/logger.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace zarn::test {

constexpr int64_t kStart = 1'765'000'000'000'000;  // an absolute time in µs

struct Coded {
    std::vector<uint8_t> payload;
    std::vector<uint8_t> config;
    bool key = false;
};

// Annex B units of data, each with its start code.
inline std::vector<std::vector<uint8_t>> nal_units(const std::vector<uint8_t>& d) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i > 0 && d[i - 1] == 0 ? i - 1 : i);
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); ++k)
        units.emplace_back(d.begin() + static_cast<long>(starts[k]),
                           d.begin() + static_cast<long>(k + 1 < starts.size() ? starts[k + 1] : d.size()));
    return units;
}

inline int h264_type(const std::vector<uint8_t>& unit) {
    const size_t at = unit[2] == 1 ? 3 : 4;
    return unit.size() > at ? unit[at] & 0x1f : -1;
}

// A picture sequence coded with the host's video encoder; H.264 parameter sets go from the payload to config.
inline std::vector<Coded> encode_video(int codec, int w, int h, int frames, int fps = 10) {
    zarn_video_encoder* enc = zarn_video_encoder_create("test", codec, fps, 0, w, h);
    EXPECT_NE(enc, nullptr);
    std::vector<Coded> out;
    std::vector<uint8_t> config;
    for (int i = 0; i < frames && enc; ++i) {
        FrameRef f(zarn_frame_alloc("test", ZARN_FRAME_RAW));
        auto picture = test_picture(w, h, AV_PIX_FMT_YUV420P, i);
        zarn_frame_set_data(f.get(), ZARN_FRAME_SLOT_DECODED, picture.release(), 0, ZARN_FRAME_DATA_AVFRAME);
        EXPECT_EQ(zarn_video_encoder_encode(enc, f.get()), 0);
        Coded c;
        c.key = zarn_frame_is_key(f.get()) != 0;
        const auto data = slot(f.get(), ZARN_FRAME_SLOT_PAYLOAD);
        if (codec != ZARN_CODEC_H264) {
            c.payload = data;
        } else {
            std::vector<uint8_t> sets;
            for (const auto& u : nal_units(data)) {
                const int type = h264_type(u);
                auto& to = (type == 7 || type == 8) ? sets : c.payload;
                to.insert(to.end(), u.begin(), u.end());
            }
            if (!sets.empty()) config = sets;
            c.config = config;
        }
        out.push_back(std::move(c));
    }
    zarn_video_encoder_destroy(&enc);
    return out;
}

// ADTS AAC frames of a tone, coded with the host's AAC encoder (one payload per 1024 samples given).
inline std::vector<Coded> encode_aac(int rate, int frames) {
    zarn_audio_encoder* enc = zarn_audio_encoder_create("test", rate, 1);
    EXPECT_NE(enc, nullptr);
    std::vector<Coded> out;
    for (int i = 0; i < frames + 8 && enc && static_cast<int>(out.size()) < frames; ++i) {
        zarn::cxx::AvFrame s(av_frame_alloc());
        s->format = AV_SAMPLE_FMT_S16;
        s->sample_rate = rate;
        av_channel_layout_default(&s->ch_layout, 1);
        s->nb_samples = 1024;
        EXPECT_GE(av_frame_get_buffer(s.get(), 0), 0);
        auto* samples = reinterpret_cast<int16_t*>(s->data[0]);
        for (int n = 0; n < 1024; ++n)
            samples[n] = static_cast<int16_t>(8000 * std::sin((i * 1024 + n) * 2 * M_PI * 440 / rate));
        FrameRef f(zarn_frame_alloc("test", ZARN_FRAME_AUDIO));
        zarn_frame_set_data(f.get(), ZARN_FRAME_SLOT_DECODED, s.release(), 0, ZARN_FRAME_DATA_AVFRAME);
        if (zarn_audio_encoder_encode(enc, f.get()) != 0) continue;
        out.push_back({slot(f.get(), ZARN_FRAME_SLOT_PAYLOAD), slot(f.get(), ZARN_FRAME_SLOT_CONFIG), false});
    }
    zarn_audio_encoder_destroy(&enc);
    return out;
}

// A frame as a camera delivers it: the data borrowed from c (the recorder must copy what it keeps).
inline FrameRef make_frame(int kind, int codec, const Coded& c, int64_t pts,
                           const std::string& analytics = "") {
    FrameRef f(zarn_frame_alloc("cam", kind));
    zarn_frame_set_codec(f.get(), codec);
    zarn_frame_set_pts_usec(f.get(), pts);
    auto borrow = [&](int s, const void* data, size_t size) {
        if (size) zarn_frame_set_data(f.get(), s, const_cast<void*>(data), size, ZARN_FRAME_DATA_BORROWED);
    };
    borrow(ZARN_FRAME_SLOT_PAYLOAD, c.payload.data(), c.payload.size());
    borrow(ZARN_FRAME_SLOT_CONFIG, c.config.data(), c.config.size());
    borrow(ZARN_FRAME_SLOT_ANALYTICS, analytics.data(), analytics.size());
    if (kind == ZARN_FRAME_VIDEO) zarn_frame_set_key(f.get(), c.key ? 1 : 0);
    return f;
}

// What libavformat and the ffmpeg program say about a recorded file.
struct Probe {
    std::vector<std::string> codecs;  // per stream
    int width = 0;
    int height = 0;
    int sample_rate = 0;
    double duration = 0;  // seconds
    long long video_packets = 0;
    std::string errors;  // ffmpeg -v error decoding every stream
};

inline Probe probe(const std::string& path) {
    Probe p;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        p.errors = "cannot open";
        return p;
    }
    zarn::cxx::AvInput in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0) p.errors = "no stream info";
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const auto* par = in->streams[i]->codecpar;
        p.codecs.push_back(avcodec_get_name(par->codec_id));
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            p.width = par->width;
            p.height = par->height;
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            p.sample_rate = par->sample_rate;
        }
    }
    if (in->duration > 0) p.duration = static_cast<double>(in->duration) / AV_TIME_BASE;
    zarn::cxx::AvPacket pkt(av_packet_alloc());
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        if (in->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ++p.video_packets;
        av_packet_unref(pkt.get());
    }
    TempDir out;
    const auto r =
        run({ZARN_FFMPEG_PROGRAM, "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, out.path());
    p.errors += r.err.substr(0, 2000);  // the start says what went wrong
    if (r.code != 0) p.errors += " (exit " + std::to_string(r.code) + ")";
    return p;
}

// Names in a folder with one of the extensions, sorted.
inline std::vector<std::string> files(const std::string& dir, std::initializer_list<std::string> exts) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        for (const auto& x : exts)
            if (e.path().extension() == x) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(read_file(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace zarn::test
