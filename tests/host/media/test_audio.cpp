// Audio: ADTS helpers (valid, invalid, the 13-bit length limit), silent frames, G.711 decoded and re-encoded
// to AAC with the caller's times across the encoder's gathering, resampling to the encoder's format.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "media_support.hpp"
#include "zarn/codec.h"
#include "zarn/cxx/media.hpp"
#include "zarn/memory.h"

namespace {

using zarn::test::FrameRef;
using zarn::test::slot;
using Bytes = std::vector<uint8_t>;

struct AdtsInfo {
    int rc;  // 0 or -1
    Bytes config;
    int rate;
    int channels;
};

AdtsInfo from_adts(const Bytes& header) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[header.size() + 1]);  // exact size for a sanitizer build
    std::copy(header.begin(), header.end(), copy.get());
    size_t size = 0;
    int rate = -1;
    int channels = -1;
    uint8_t* config =
        zarn_audio_create_extradata_from_adts_header(copy.get(), header.size(), &size, &rate, &channels);
    if (!config) return {-1, {}, 0, 0};
    AdtsInfo info{0, Bytes(config, config + size), rate, channels};
    zarn_free(config);
    return info;
}

Bytes adts_header(const Bytes& config, size_t payload, int* rc) {
    Bytes out(7, 0xee);
    *rc = zarn_audio_create_adts_header(out.data(), config.data(), config.size(), payload);
    return out;
}

TEST(Adts, ConfigFromHeader) {
    struct Case {
        const char* what;
        Bytes header;
        AdtsInfo expected;
    };
    const Case cases[] = {
        {"LC 44100 stereo", {0xff, 0xf1, 0x50, 0x80, 0x2e, 0x7f, 0xfc}, {0, {0x12, 0x10}, 44100, 2}},
        {"LC 48000 mono", {0xff, 0xf1, 0x4c, 0x40, 0x20, 0xff, 0xfc}, {0, {0x11, 0x88}, 48000, 1}},
        {"LC 8000 mono", {0xff, 0xf1, 0x6c, 0x40, 0x10, 0x1f, 0xfc}, {0, {0x15, 0x88}, 8000, 1}},
        {"LC 48000 5.1", {0xff, 0xf1, 0x4d, 0x80, 0x40, 0x1f, 0xfc}, {0, {0x11, 0xb0}, 48000, 6}},
        {"7.1 is eight channels", {0xff, 0xf1, 0x4d, 0xc0, 0x40, 0x1f, 0xfc}, {0, {0x11, 0xb8}, 48000, 8}},
        {"with CRC", {0xff, 0xf0, 0x50, 0x80, 0x2e, 0x7f, 0xfc, 0x12, 0x34}, {0, {0x12, 0x10}, 44100, 2}},
        {"MPEG-2 id", {0xff, 0xf9, 0x50, 0x80, 0x2e, 0x7f, 0xfc}, {0, {0x12, 0x10}, 44100, 2}},
        {"layout in the payload", {0xff, 0xf1, 0x50, 0x00, 0x2e, 0x7f, 0xfc}, {0, {0x12, 0x00}, 44100, 0}},
        {"too short", {0xff, 0xf1, 0x50, 0x80, 0x2e, 0x7f}, {-1, {}, 0, 0}},
        {"no sync word", {0xff, 0xe1, 0x50, 0x80, 0x2e, 0x7f, 0xfc}, {-1, {}, 0, 0}},
        {"layer not 0", {0xff, 0xf3, 0x50, 0x80, 0x2e, 0x7f, 0xfc}, {-1, {}, 0, 0}},
        {"reserved rate index 13", {0xff, 0xf1, 0x74, 0x80, 0x2e, 0x7f, 0xfc}, {-1, {}, 0, 0}},
        {"rate index 15", {0xff, 0xf1, 0x7c, 0x80, 0x2e, 0x7f, 0xfc}, {-1, {}, 0, 0}},
        {"frame shorter than its header", {0xff, 0xf1, 0x50, 0x80, 0x00, 0xbf, 0xfc}, {-1, {}, 0, 0}},
        {"CRC frame shorter than 9", {0xff, 0xf0, 0x50, 0x80, 0x01, 0x1f, 0xfc}, {-1, {}, 0, 0}},
        {"a JPEG", {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a}, {-1, {}, 0, 0}},
    };
    for (const auto& c : cases) {
        const AdtsInfo got = from_adts(c.header);
        EXPECT_EQ(got.rc, c.expected.rc) << c.what;
        EXPECT_EQ(got.config, c.expected.config) << c.what;
        EXPECT_EQ(got.rate, c.expected.rate) << c.what;
        EXPECT_EQ(got.channels, c.expected.channels) << c.what;
    }
    EXPECT_EQ(zarn_audio_create_extradata_from_adts_header(nullptr, 7, nullptr, nullptr, nullptr), nullptr);
    const uint8_t header[7] = {0xff, 0xf1, 0x50, 0x80, 0x2e, 0x7f, 0xfc};
    uint8_t* config = zarn_audio_create_extradata_from_adts_header(header, 7, nullptr, nullptr, nullptr);
    ASSERT_NE(config, nullptr) << "the out pointers are optional";
    zarn_free(config);
}

TEST(Adts, HeaderFromConfig) {
    struct Case {
        const char* what;
        Bytes config;
        size_t payload;
        int rc;
        Bytes header;  // when rc is 0
    };
    const Case cases[] = {
        {"LC 44100 stereo", {0x12, 0x10}, 364, 0, {0xff, 0xf1, 0x50, 0x80, 0x2e, 0x7f, 0xfc}},
        {"LC 48000 mono", {0x11, 0x88}, 250, 0, {0xff, 0xf1, 0x4c, 0x40, 0x20, 0x3f, 0xfc}},
        {"longest payload", {0x12, 0x10}, 8184, 0, {0xff, 0xf1, 0x50, 0x83, 0xff, 0xff, 0xfc}},
        {"empty payload", {0x12, 0x10}, 0, 0, {0xff, 0xf1, 0x50, 0x80, 0x00, 0xff, 0xfc}},
        {"HE-AAC: its AAC core", {0x2b, 0x11, 0x88}, 100, 0, {0xff, 0xf1, 0x58, 0x80, 0x0d, 0x7f, 0xfc}},
        {"explicit rate 44100",
         {0x17, 0x80, 0x56, 0x22, 0x10},
         100,
         0,
         {0xff, 0xf1, 0x50, 0x80, 0x0d, 0x7f, 0xfc}},
        {"payload over 13 bits", {0x12, 0x10}, 8185, -1, {}},
        {"huge payload", {0x12, 0x10}, size_t{1} << 40, -1, {}},
        {"one byte", {0x12}, 100, -1, {}},
        {"object type 31 escape", {0xf8, 0x48, 0x80}, 100, -1, {}},
        {"object type 5 cut", {0x2b}, 100, -1, {}},
        {"rate index 13", {0x16, 0x90}, 100, -1, {}},
        {"explicit rate without index", {0x17, 0x80, 0x55, 0xf0, 0x10}, 100, -1, {}},
        {"channel config 8", {0x12, 0x40}, 100, -1, {}},
        {"object type 0", {0x02, 0x10}, 100, -1, {}},
    };
    for (const auto& c : cases) {
        int rc = 0;
        const Bytes header = adts_header(c.config, c.payload, &rc);
        EXPECT_EQ(rc, c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(header, c.header) << c.what;
            const AdtsInfo back = from_adts(header);
            EXPECT_EQ(back.rc, 0) << c.what;
        } else {
            EXPECT_EQ(header, Bytes(7, 0xee)) << c.what << ": out untouched";
        }
    }
    uint8_t out[7];
    EXPECT_EQ(zarn_audio_create_adts_header(out, nullptr, 2, 10), -1);
    const uint8_t config[2] = {0x12, 0x10};
    EXPECT_EQ(zarn_audio_create_adts_header(nullptr, config, 2, 10), -1);
}

using zarn::cxx::AudioDecoder;
using zarn::cxx::AudioEncoder;

const AVFrame* samples_of(const zarn_frame* f) {
    return static_cast<const AVFrame*>(zarn_frame_get_data(f, ZARN_FRAME_SLOT_DECODED, nullptr));
}

// Decodes one ADTS frame with the host decoder; returns the largest sample magnitude, or -1.
float decode_aac(zarn_audio_decoder* dec, const Bytes& adts, int* samples) {
    FrameRef f(zarn_frame_alloc(nullptr, ZARN_FRAME_AUDIO));
    Bytes copy = adts;
    zarn_frame_set_data(f.get(), 0, copy.data(), copy.size(), ZARN_FRAME_DATA_BORROWED);
    if (zarn_audio_decoder_decode(dec, f.get()) != 0) return -1;
    const AVFrame* s = samples_of(f.get());
    *samples = s->nb_samples;
    float peak = 0;
    for (int c = 0; c < s->ch_layout.nb_channels; ++c)
        for (int i = 0; i < s->nb_samples; ++i)
            peak = std::max(peak, std::fabs(reinterpret_cast<const float*>(s->extended_data[c])[i]));
    return peak;
}

TEST(SilentFrame, EveryCallGivesAFrameOfItsOwn) {
    struct Case {
        int rate;
        int channels;
        Bytes config;
    };
    for (const Case& c :
         {Case{48000, 2, {0x11, 0x90}}, Case{8000, 1, {0x15, 0x88}}, Case{44100, 6, {0x12, 0x30}}}) {
        FrameRef a(zarn_audio_get_silent_frame(c.rate, c.channels));
        FrameRef b(zarn_audio_get_silent_frame(c.rate, c.channels));
        ASSERT_NE(a.get(), nullptr);
        ASSERT_NE(b.get(), nullptr);
        EXPECT_NE(a.get(), b.get());
        EXPECT_NE(zarn_frame_get_data(a.get(), 0, nullptr), zarn_frame_get_data(b.get(), 0, nullptr));
        EXPECT_EQ(slot(a.get(), 0), slot(b.get(), 0));
        EXPECT_EQ(zarn_frame_get_kind(a.get()), ZARN_FRAME_AUDIO);
        EXPECT_EQ(zarn_frame_get_codec(a.get()), ZARN_CODEC_AAC);
        EXPECT_EQ(zarn_frame_is_key(a.get()), 0);
        EXPECT_EQ(slot(a.get(), 2), c.config);
        const AdtsInfo info = from_adts(slot(a.get(), 0));
        EXPECT_EQ(info.rate, c.rate);
        EXPECT_EQ(info.channels, c.channels);
        AudioDecoder dec(zarn_audio_decoder_create(nullptr, AV_CODEC_ID_AAC, c.rate, c.channels, 128));
        int samples = 0;
        const float peak = decode_aac(dec.get(), slot(a.get(), 0), &samples);
        EXPECT_GE(peak, 0.0f);
        EXPECT_LT(peak, 1e-3f) << "silence";
        EXPECT_EQ(samples, 1024);

        // Both in one chain, as silent frames for two lost packets: no cycle, each released once.
        zarn_frame* head = a.release();
        ASSERT_EQ(zarn_frame_set_next(head, b.get()), 0);
        zarn_frame* second = b.release();
        EXPECT_EQ(zarn_frame_get_last(head), second);
        EXPECT_EQ(zarn_frame_get_next(second), nullptr);
        ao2_ref(head, -1);
    }
    for (auto [rate, channels] : {std::pair{44000, 2}, std::pair{48000, 0}, std::pair{48000, 7},
                                  std::pair{48000, 9}, std::pair{0, 0}, std::pair{-8000, 1}})
        EXPECT_EQ(zarn_audio_get_silent_frame(rate, channels), nullptr) << rate << "/" << channels;
}

// G.711 mu-law packets of 20 ms (160 samples at 8000 Hz) of a 440 Hz tone, made by FFmpeg's encoder.
std::vector<Bytes> mulaw_packets(int count) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PCM_MULAW);
    zarn::cxx::AvCodecContext ctx(avcodec_alloc_context3(codec));
    ctx->sample_rate = 8000;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&ctx->ch_layout, 1);
    EXPECT_EQ(avcodec_open2(ctx.get(), codec, nullptr), 0);
    zarn::cxx::AvPacket pkt(av_packet_alloc());
    std::vector<Bytes> packets;
    for (int k = 0; k < count; ++k) {
        zarn::cxx::AvFrame f(av_frame_alloc());
        f->format = AV_SAMPLE_FMT_S16;
        f->nb_samples = 160;
        f->sample_rate = 8000;
        av_channel_layout_default(&f->ch_layout, 1);
        EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
        auto* s = reinterpret_cast<int16_t*>(f->data[0]);
        for (int i = 0; i < 160; ++i)
            s[i] = static_cast<int16_t>(8000 * std::sin((k * 160 + i) * 2 * M_PI * 440 / 8000));
        EXPECT_EQ(avcodec_send_frame(ctx.get(), f.get()), 0);
        EXPECT_EQ(avcodec_receive_packet(ctx.get(), pkt.get()), 0);
        packets.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt.get());
    }
    return packets;
}

TEST(AudioTranscode, G711ToAacKeepsTheTimeOfTheFirstGatheredPacket) {
    const auto packets = mulaw_packets(100);
    AudioDecoder dec(zarn_audio_decoder_create("cam", AV_CODEC_ID_PCM_MULAW, 8000, 1, 128));
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(zarn_audio_decoder_get_num_out_samples(dec.get()), 0);
    // An MPEG-TS stream without stream information reports 0 Hz and 0 channels.
    AudioEncoder enc(zarn_audio_encoder_create("cam", 0, 0));
    ASSERT_NE(enc, nullptr);
    AudioDecoder aac(zarn_audio_decoder_create("check", AV_CODEC_ID_AAC, 0, 0, 0));

    const int64_t t0 = 1700000000000000;
    int64_t encoder_pts =
        0;  // the time of the first packet the encoder is gathering, as the URL camera keeps it
    std::vector<int64_t> first_gathered;  // for each output, the time it must carry
    std::vector<int64_t> out_times;
    int waits = 0;
    for (size_t k = 0; k < packets.size(); ++k) {
        const int64_t time = t0 + static_cast<int64_t>(k) * 20000;
        FrameRef f(zarn_frame_alloc("cam", ZARN_FRAME_AUDIO));
        zarn_frame_set_pts_usec(f.get(), time);
        Bytes data = packets[k];
        zarn_frame_set_data(f.get(), 0, data.data(), data.size(), ZARN_FRAME_DATA_BORROWED);
        ASSERT_EQ(zarn_audio_decoder_decode(dec.get(), f.get()), 0) << k;
        ASSERT_NE(samples_of(f.get()), nullptr);
        EXPECT_EQ(zarn_audio_decoder_get_num_out_samples(dec.get()), 160);
        if (encoder_pts == 0) encoder_pts = time;
        zarn_frame_set_pts_usec(f.get(), encoder_pts);
        zarn_frame_set_data(f.get(), 0, nullptr, 0, ZARN_FRAME_DATA_BORROWED);
        const int rc = zarn_audio_encoder_encode(enc.get(), f.get());
        if (rc == AVERROR(EAGAIN)) {
            ++waits;
            EXPECT_EQ(zarn_frame_get_data(f.get(), 0, nullptr), nullptr);
            continue;
        }
        ASSERT_EQ(rc, 0) << k;
        first_gathered.push_back(encoder_pts);
        out_times.push_back(zarn_frame_get_pts_usec(f.get()));
        encoder_pts = 0;
        EXPECT_EQ(zarn_frame_get_codec(f.get()), ZARN_CODEC_AAC);
        EXPECT_EQ(slot(f.get(), 2), (Bytes{0x15, 0x88})) << "AAC-LC, 8000 Hz, mono: the decoder's output";
        const Bytes payload = slot(f.get(), 0);
        const AdtsInfo info = from_adts(payload);
        ASSERT_EQ(info.rc, 0) << "ADTS-framed";
        EXPECT_EQ(info.rate, 8000);
        EXPECT_EQ(info.channels, 1);
        const size_t frame_length =
            (size_t{payload[3] & 3u} << 11) | (size_t{payload[4]} << 3) | (payload[5] >> 5);
        EXPECT_EQ(frame_length, payload.size()) << "one AAC frame per output at 160 samples a packet";
        int samples = 0;
        EXPECT_GE(decode_aac(aac.get(), payload, &samples), 0.0f);
        EXPECT_EQ(samples, 1024);
    }
    // 16000 samples make 15 AAC frames; the encoder holds one back for its own delay.
    EXPECT_GE(out_times.size(), 13u);
    EXPECT_LE(out_times.size(), 15u);
    EXPECT_EQ(out_times, first_gathered) << "the encoder leaves the caller's time as it is";
    EXPECT_EQ(waits + static_cast<int>(out_times.size()), 100);
    for (size_t i = 1; i < out_times.size(); ++i) EXPECT_GT(out_times[i], out_times[i - 1]);
}

TEST(AudioTranscode, EncoderResamplesToItsOwnFormat) {
    const auto packets = mulaw_packets(60);
    AudioDecoder dec(zarn_audio_decoder_create("cam", AV_CODEC_ID_PCM_MULAW, 8000, 1, 128));
    AudioEncoder enc(zarn_audio_encoder_create("cam", 48000, 2));
    ASSERT_NE(enc, nullptr);
    int outputs = 0;
    for (const auto& p : packets) {
        FrameRef f(zarn_frame_alloc("cam", ZARN_FRAME_AUDIO));
        Bytes data = p;
        zarn_frame_set_data(f.get(), 0, data.data(), data.size(), ZARN_FRAME_DATA_BORROWED);
        ASSERT_EQ(zarn_audio_decoder_decode(dec.get(), f.get()), 0);
        zarn_frame_set_data(f.get(), 0, nullptr, 0, ZARN_FRAME_DATA_BORROWED);
        const int rc = zarn_audio_encoder_encode(enc.get(), f.get());
        if (rc == AVERROR(EAGAIN)) continue;
        ASSERT_EQ(rc, 0);
        ++outputs;
        const AdtsInfo info = from_adts(slot(f.get(), 0));
        EXPECT_EQ(info.rate, 48000);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(slot(f.get(), 2), (Bytes{0x11, 0x90}));
    }
    EXPECT_GE(outputs, 10) << "1.2 s at 48000 Hz is 56 AAC frames, several per output";
}

TEST(AudioTranscode, G711WithoutStreamInformation) {
    const auto packets = mulaw_packets(20);
    AudioDecoder dec(zarn_audio_decoder_create("cam", AV_CODEC_ID_PCM_MULAW, 0, 0, 128));
    AudioEncoder enc(zarn_audio_encoder_create("cam", 0, 0));
    int outputs = 0;
    for (const auto& p : packets) {
        FrameRef f(zarn_frame_alloc("cam", ZARN_FRAME_AUDIO));
        Bytes data = p;
        zarn_frame_set_data(f.get(), 0, data.data(), data.size(), ZARN_FRAME_DATA_BORROWED);
        ASSERT_EQ(zarn_audio_decoder_decode(dec.get(), f.get()), 0);
        EXPECT_EQ(samples_of(f.get())->sample_rate, 8000);
        EXPECT_EQ(samples_of(f.get())->ch_layout.nb_channels, 1);
        zarn_frame_set_data(f.get(), 0, nullptr, 0, ZARN_FRAME_DATA_BORROWED);
        const int rc = zarn_audio_encoder_encode(enc.get(), f.get());
        if (rc == AVERROR(EAGAIN)) continue;
        ASSERT_EQ(rc, 0);
        ++outputs;
        EXPECT_EQ(slot(f.get(), 2), (Bytes{0x15, 0x88}));
    }
    EXPECT_GE(outputs, 1);
}

TEST(AudioCodecs, Refusals) {
    EXPECT_EQ(zarn_audio_decoder_create("cam", AV_CODEC_ID_H264, 8000, 1, 128), nullptr);
    EXPECT_EQ(zarn_audio_decoder_create("cam", 0, 8000, 1, 128), nullptr);
    EXPECT_EQ(zarn_audio_encoder_create("cam", 48000, 7), nullptr);
    EXPECT_EQ(zarn_audio_encoder_create("cam", -1, 2), nullptr);
    AudioEncoder enc(zarn_audio_encoder_create("cam", 0, 0));
    FrameRef empty(zarn_frame_alloc("cam", ZARN_FRAME_AUDIO));
    EXPECT_EQ(zarn_audio_encoder_encode(enc.get(), empty.get()), AVERROR(EINVAL));
    AudioDecoder dec(zarn_audio_decoder_create("cam", AV_CODEC_ID_PCM_MULAW, 8000, 1, 128));
    EXPECT_EQ(zarn_audio_decoder_decode(dec.get(), empty.get()), AVERROR(EINVAL));
    zarn_audio_encoder* none = nullptr;
    zarn_audio_encoder_destroy(&none);
    zarn_audio_decoder_destroy(nullptr);
}

}  // namespace
