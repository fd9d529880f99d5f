// The normaliser and the payload assembly over real encoder output: every video packet of the recorded
// H.264 and H.265 transport streams becomes a frame payload (timestamp unit first), and a decoder given the
// payloads and the learnt configuration decodes every picture.
#include <gtest/gtest.h>

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "access_unit.hpp"
#include "video_payload.hpp"

namespace {

using namespace zarn::urlcam;

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ParserCloser {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};

// Picture size from parameter sets through FFmpeg's parser, standing in for the host's reader.
PictureSizeReader parser_size_reader(AVCodecID codec) {
    return [codec](std::span<const uint8_t> sets, PictureSize& size) {
        std::unique_ptr<AVCodecParserContext, ParserCloser> parser(av_parser_init(codec));
        std::unique_ptr<AVCodecContext, CodecFreer> context(avcodec_alloc_context3(nullptr));
        if (!parser || !context) return false;
        uint8_t* out = nullptr;
        int out_size = 0;
        av_parser_parse2(parser.get(), context.get(), &out, &out_size, sets.data(),
                         static_cast<int>(sets.size()), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (parser->width <= 0 || parser->height <= 0) return false;
        size = {parser->width, parser->height};
        return true;
    };
}

struct Outcome {
    int packets = 0;
    int frames = 0;   // payloads assembled
    int decoded = 0;  // pictures out of the decoder
    int changed_config = 0;
    int h265_sets_kept = 0;  // H.265 key frames whose payload still begins with the VPS
    PictureSize size;
};

Outcome run(const std::string& file, bool stream_config_known) {
    Outcome outcome;
    AVFormatContext* raw = nullptr;
    EXPECT_EQ(avformat_open_input(&raw, file.c_str(), nullptr, nullptr), 0) << file;
    std::unique_ptr<AVFormatContext, InputCloser> input(raw);
    if (!input) return outcome;
    EXPECT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    EXPECT_GE(index, 0);
    if (index < 0) return outcome;
    const AVCodecParameters* par = input->streams[index]->codecpar;
    const VideoCodec codec = par->codec_id == AV_CODEC_ID_HEVC ? VideoCodec::h265 : VideoCodec::h264;
    SharedBytes stream_config;
    if (stream_config_known && par->extradata_size > 0) {
        stream_config = std::make_shared<const Bytes>(par->extradata, par->extradata + par->extradata_size);
    }
    AccessUnitNormaliser normaliser(codec, stream_config, {par->width, par->height},
                                    parser_size_reader(par->codec_id));

    const AVCodec* decoder_codec = avcodec_find_decoder(par->codec_id);
    std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(decoder_codec));
    bool decoder_open = false;
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVPacket, PacketFreer> payload(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> picture(av_frame_alloc());
    auto drain = [&] {
        while (avcodec_receive_frame(decoder.get(), picture.get()) == 0) {
            ++outcome.decoded;
            outcome.size = {picture->width, picture->height};
        }
    };
    int64_t time = 1700000000000000;
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == index) {
            ++outcome.packets;
            LogLines log;
            const AccessUnit au =
                normaliser.normalise({packet->data, static_cast<size_t>(packet->size)}, false, 0, log);
            EXPECT_NE(au.kind, AccessUnit::Kind::size_changed);
            outcome.changed_config += au.config_changed;
            if (au.kind == AccessUnit::Kind::frame) {
                ++outcome.frames;
                // What is left in front of the first picture: slices only for H.264, parameter sets allowed
                // for H.265; an access unit that begins with a three-byte start code is kept as it came.
                if (const auto header = leading_header4(au.unit)) {
                    if (codec == VideoCodec::h264) {
                        EXPECT_TRUE(h264_slice(*header)) << int(*header);
                    } else {
                        EXPECT_LE(h265_type(*header), 34);
                        outcome.h265_sets_kept += h265_type(*header) == 32;
                    }
                } else {
                    EXPECT_TRUE(au.unit.matches(0, {0, 0, 1}));
                }
                // The frame's configuration (slot 2) goes in front, as a receiver of a key frame would put
                // it.
                const Bytes config = au.config ? *au.config : Bytes{};
                const size_t capacity = config.size() + static_cast<size_t>(packet->size) + kPayloadSlack;
                EXPECT_EQ(av_new_packet(payload.get(), static_cast<int>(capacity)), 0);
                std::copy(config.begin(), config.end(), payload->data);
                const size_t n = write_payload(codec, time, au.unit,
                                               {payload->data + config.size(), capacity - config.size()});
                EXPECT_GT(n, 0u);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(payload->data + config.size() + 7), 7),
                          "ZATime:");
                av_shrink_packet(payload.get(), static_cast<int>(config.size() + n));
                if (!decoder_open) {
                    EXPECT_EQ(avcodec_open2(decoder.get(), decoder_codec, nullptr), 0);
                    decoder_open = true;
                }
                EXPECT_EQ(avcodec_send_packet(decoder.get(), payload.get()), 0);
                av_packet_unref(payload.get());
                drain();
                time += 33333;
            }
        }
        av_packet_unref(packet.get());
    }
    if (decoder_open) {
        avcodec_send_packet(decoder.get(), nullptr);
        drain();
    }
    return outcome;
}

TEST(RecordedStreams, EveryPictureDecodesFromTheAssembledPayloads) {
    for (const char* name : {"klv/h264_klv.ts", "klv/h265_klv.ts"}) {
        for (const bool known : {true, false}) {
            SCOPED_TRACE(std::string(name) + (known ? " with" : " without") + " the stream's parameter sets");
            const Outcome outcome = run(std::string(ZARN_FIXTURES_DIR) + "/" + name, known);
            EXPECT_EQ(outcome.packets, 30);
            EXPECT_EQ(outcome.frames, 30);
            EXPECT_EQ(outcome.decoded, 30);
            EXPECT_EQ(outcome.size, (PictureSize{160, 120}));
            // Learnt from the first key frame when the description had none, never replaced.
            EXPECT_EQ(outcome.changed_config, known ? 0 : 1);
            if (std::string(name).find("h265") != std::string::npos) {
                EXPECT_GE(outcome.h265_sets_kept, 1);
            }
        }
    }
}

}  // namespace
