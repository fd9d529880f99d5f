// FFmpeg's messages through the host logger: mapped levels, debug gating by "ffmpeg" or the component's name,
// the decoders' start-up warnings as debug lines, lines written in pieces joined.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_internal.hpp"
#include "log_capture.hpp"
#include "zarn/logger.h"

namespace {

using zarn::test::LogCapture;

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

class FfmpegLog : public ::testing::Test {
  protected:
    void SetUp() override {
        zarn::host::install_ffmpeg_log();
        decoder_.reset(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264)));
        ASSERT_TRUE(decoder_);
    }
    void TearDown() override {
        av_log_set_callback(av_log_default_callback);
        option_debug = 0;
        zarn_options = 0;
    }
    std::unique_ptr<AVCodecContext, CodecContextFree> decoder_;
};

TEST_F(FfmpegLog, LevelsAreMappedAndDebugLinesGated) {
    struct Case {
        int av_level;
        const char* text;
        int global_debug;
        const char* module;  // given a debug level of 10 under the per-module switch
        int written_level;   // -1: not written
    } cases[] = {
        {AV_LOG_ERROR, "Invalid data found when processing input\n", 0, nullptr, ZARN_LOG_LEVEL_ERROR},
        {AV_LOG_FATAL, "out of memory\n", 0, nullptr, ZARN_LOG_LEVEL_ERROR},
        {AV_LOG_WARNING, "Stream ends prematurely\n", 0, nullptr, ZARN_LOG_LEVEL_WARNING},
        // Information is a debug line of level 1.
        {AV_LOG_INFO, "frame I:1 Avg QP:20.00 size: 4321\n", 0, nullptr, -1},
        {AV_LOG_INFO, "frame I:1 Avg QP:20.00 size: 4321\n", 1, nullptr, ZARN_LOG_LEVEL_DEBUG},
        {AV_LOG_VERBOSE, "verbose detail\n", 2, nullptr, -1},
        {AV_LOG_VERBOSE, "verbose detail\n", 3, nullptr, ZARN_LOG_LEVEL_DEBUG},
        {AV_LOG_DEBUG, "debug detail\n", 5, nullptr, -1},
        {AV_LOG_DEBUG, "debug detail\n", 0, "ffmpeg", ZARN_LOG_LEVEL_DEBUG},
        {AV_LOG_TRACE, "trace detail\n", 0, "h264", ZARN_LOG_LEVEL_DEBUG},
        {AV_LOG_DEBUG, "debug detail\n", 0, "hevc", -1},
        // A decoder waiting for its first key frame: expected, a debug line of level 2.
        {AV_LOG_ERROR, "non-existing PPS 0 referenced\n", 0, nullptr, -1},
        {AV_LOG_ERROR, "decode_slice_header error\n", 1, nullptr, -1},
        {AV_LOG_ERROR, "non-existing PPS 0 referenced\n", 2, nullptr, ZARN_LOG_LEVEL_DEBUG},
        {AV_LOG_ERROR, "no frame!\n", 0, "h264", ZARN_LOG_LEVEL_DEBUG},
        {AV_LOG_QUIET, "never\n", 10, nullptr, -1},
    };
    for (const auto& c : cases) {
        LogCapture cap;
        option_debug = c.global_debug;
        zarn_options = c.module ? ZARN_OPT_FLAG_DEBUG_MODULE : 0;
        if (c.module) zarn_debug_set_by_module(c.module, 10);
        av_log(decoder_.get(), c.av_level, "%s", c.text);
        if (c.module) zarn_debug_set_by_module(c.module, 0);
        SCOPED_TRACE(c.text);
        const auto lines = cap.lines();
        if (c.written_level < 0) {
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(cap.levels()[0], c.written_level);
        std::string text(c.text);
        text.pop_back();
        EXPECT_TRUE(lines[0].ends_with(" ffmpeg:0 h264: " + text)) << lines[0];
    }
}

TEST_F(FfmpegLog, PiecesMakeOneLineAndContextlessMessagesAreNamedFfmpeg) {
    LogCapture cap;
    av_log(nullptr, AV_LOG_WARNING, "Opening '%s' ", "udp://127.0.0.1:1234");
    av_log(nullptr, AV_LOG_WARNING, "took %d ms\nsecond line\n", 12);
    av_log(decoder_.get(), AV_LOG_ERROR, "\n");  // an empty line is no line
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" ffmpeg:0 ffmpeg: Opening 'udp://127.0.0.1:1234' took 12 ms"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" ffmpeg:0 ffmpeg: second line")) << lines[1];
    EXPECT_EQ(cap.levels()[0], ZARN_LOG_LEVEL_WARNING);
}

}  // namespace
