#include "picture_source.hpp"

extern "C" {
#include <libavutil/avutil.h>
}

#include "capture_input.hpp"
#include "picture.hpp"
#include "zarn/logger.h"
#include "zarn/utils.h"

namespace onboard {

namespace {

// How long a pass waits for a record to come back from downstream.
constexpr timeval kPoolWait{0, 30000};

}  // namespace

PictureSource::PictureSource(onboard_camera_state& state)
    : state_(state), time_base_(state.fmt_ctx->streams[state.video_index]->time_base) {}

PassResult PictureSource::next(CapturedPicture& out) {
    std::string warning;
    PictureRecord* record = state_.pool->take(kPoolWait, warning);
    if (!record) {
        zarn_log(LOG_WARNING, "%s", warning.c_str());
        return PassResult::retry;
    }
    AVPacket& packet = *record->packet;
    switch (read_picture(*state_.fmt_ctx, state_.video_index, packet)) {
        case ReadResult::failed:
            give_back(*record);
            zarn_log(LOG_ERROR, "Could not read the frame from device '%s'", state_.url.c_str());
            return PassResult::failed;
        case ReadResult::other_stream:
            give_back(*record);
            return PassResult::retry;
        case ReadResult::picture:
            break;
    }
    const timeval local = zarn_tvnow();
    if (packet.pts == AV_NOPTS_VALUE) packet.pts = 0;
    FrameClock::Result timed = clock_.next(device_time(packet.pts, time_base_), local);
    for (const LogLine& line : timed.lines) zarn_log(line.level, ZARN_POS, "%s", line.text.c_str());

    const PictureShape& shape = state_.pool->shape();
    if (auto error = describe_picture(*record->picture, packet.data, packet.size, shape.pix_fmt, shape.width,
                                      shape.height)) {
        zarn_log(LOG_ERROR, "%s", error->c_str());
        give_back(*record);
        return PassResult::retry;
    }
    record->picture->pts = packet.pts;
    out = {record, timed.output};
    return PassResult::picture;
}

}  // namespace onboard
