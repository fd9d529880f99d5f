#include "capture_input.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "test_pattern.hpp"

namespace onboard {

using zarn::cxx::av_error_text;
using zarn::cxx::AvDict;
using zarn::cxx::AvInput;

OpenedInput open_capture(CaptureInput input, const std::string& url, const CaptureOptions& options,
                         bool live) {
    OpenedInput opened;
    const AVInputFormat* format = av_find_input_format(input_format_name(input));
    if (!format) {
        opened.error = std::string("FFmpeg has no ") + input_format_name(input) + " input";
        return opened;
    }
    AvInput ctx(avformat_alloc_context());
    if (!ctx) {
        opened.error = av_error_text(AVERROR(ENOMEM));
        return opened;
    }
    if (live) ctx->flags |= AVFMT_FLAG_NOFILLIN | AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOBUFFER;
    AvDict dict;
    for (const auto& [key, value] : options) {
        if (!dict.set(key, value)) {
            opened.error = av_error_text(AVERROR(ENOMEM));
            return opened;
        }
    }
    // avformat_open_input frees the context when it fails.
    AVFormatContext* raw = ctx.release();
    const int rc = avformat_open_input(&raw, url.c_str(), format, dict.slot());
    if (rc < 0) {
        opened.error = av_error_text(rc);
        return opened;
    }
    opened.input.reset(raw);
    return opened;
}

std::string capture_url(const onboard_device& device, const onboard_format& format,
                        const std::string& framerate) {
    if (device.input != CaptureInput::test_pattern) return device.path;
    const char* name = av_get_pix_fmt_name(format.pix_fmt);
    return test_pattern_graph(format.width, format.height, name ? name : "", framerate);
}

int first_video_stream(const AVFormatContext& input) noexcept {
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
    return 0;
}

}  // namespace onboard

namespace onboard {

ReadResult read_picture(AVFormatContext& input, int video_index, AVPacket& packet) noexcept {
    if (av_read_frame(&input, &packet) < 0) return ReadResult::failed;
    if (packet.stream_index == video_index) return ReadResult::picture;
    av_packet_unref(&packet);
    return ReadResult::other_stream;
}

}  // namespace onboard
