#include "onboard_loop.hpp"

#include "capture_plan.hpp"
#include "picture_source.hpp"
#include "zarn/cxx/handles.hpp"
#include "zarn/frame.h"
#include "zarn/logger.h"

namespace onboard {

namespace {

using FrameRef = zarn::cxx::Ao2Ref<zarn_frame>;

enum class Step {
    next,  // go on with the next picture
    end    // encoding failed: the loop ends
};

// What the loop hands on and counts.
struct Delivery {
    zarn_deliver_fn deliver = nullptr;
    void* data = nullptr;
    long long frames = 0;
};

// A host frame for the picture: H.264 at the picture's time, whose last reference returns the record to the
// pool. Null (the record given back) when the frame cannot be made.
FrameRef frame_for(const onboard_camera_state& state, const CapturedPicture& captured) {
    FrameRef frame(zarn_frame_alloc(state.objid, ZARN_FRAME_VIDEO));
    if (!frame || zarn_frame_set_destructor(frame.get(), ZARN_FRAME_DESTRUCTOR_ON_FREE,
                                            zarnframe_custom_destructor, captured.record) != 0) {
        give_back(*captured.record);
        return {};
    }
    zarn_frame_set_codec(frame.get(), ZARN_CODEC_H264);
    zarn_frame_set_pts(frame.get(), captured.time);
    return frame;
}

Step encode_and_deliver(onboard_camera_state& state, const CapturedPicture& captured, Delivery& delivery) {
    FrameRef frame = frame_for(state, captured);
    if (!frame) {
        zarn_log(LOG_ERROR, "Could not allocate a frame for '%s'", state.url.c_str());
        return Step::next;
    }
    PictureRecord& record = *captured.record;
    zarn_frame_set_data(frame.get(), ZARN_FRAME_SLOT_DECODED, record.picture.get(), 0,
                        ZARN_FRAME_DATA_BORROWED);
    const int rc = zarn_video_encoder_encode(state.encoder.get(), frame.get());
    // The encoder keeps nothing of the picture: its bytes go back to the input at once (a V4L2 buffer is
    // queued to the driver again), and the frame handed on shows only the coded picture.
    zarn_frame_set_data(frame.get(), ZARN_FRAME_SLOT_DECODED, nullptr, 0, ZARN_FRAME_DATA_BORROWED);
    release_picture(record);
    if (rc < 0) {
        zarn_log(LOG_ERROR, "Encode frame failed ('%s')", state.url.c_str());
        return Step::end;
    }
    size_t size = 0;
    if (zarn_frame_get_data(frame.get(), ZARN_FRAME_SLOT_PAYLOAD, &size) && !state.stopping()) {
        delivery.deliver(frame.get(), delivery.data);
        ++delivery.frames;
        zarn_debug(6, "Delivered frame %lld of '%s': %zu bytes%s, time %ld.%06ld", delivery.frames,
                   state.url.c_str(), size, zarn_frame_is_key(frame.get()) ? ", key" : "",
                   static_cast<long>(captured.time.tv_sec), static_cast<long>(captured.time.tv_usec));
    }
    return Step::next;
}

}  // namespace

int onboard_loop(onboard_camera_state& state, zarn_deliver_fn deliver, void* deliver_data) {
    if (!state.fmt_ctx || !state.pool) {
        // One state serves one run: its camera was closed when the first run ended.
        zarn_log(LOG_ERROR, "The camera '%s' is not open", state.url.c_str());
        return 0;
    }
    const AVStream& stream = *state.fmt_ctx->streams[state.video_index];
    const AVCodecParameters& picture = *stream.codecpar;
    const EncoderSettings settings = encoder_settings(picture.height, state.framerate);
    state.encoder.reset(zarn_video_encoder_create(state.objid, ZARN_CODEC_H264, settings.fps,
                                                  settings.bitrate, picture.width, picture.height));
    if (!state.encoder) {
        zarn_log(LOG_ERROR, "Failed to create NR encoder");
        return -1;
    }
    zarn_log(LOG_NOTICE, "%s",
             started_notice(state.url, picture.width, picture.height, state.framerate,
                            static_cast<AVPixelFormat>(picture.format), stream.time_base)
                 .c_str());

    PictureSource source(state);
    Delivery delivery{deliver, deliver_data, 0};
    while (!state.stopping()) {
        CapturedPicture captured;
        const PassResult pass = source.next(captured);
        if (pass == PassResult::failed) break;
        if (pass == PassResult::retry) continue;
        if (encode_and_deliver(state, captured, delivery) == Step::end) break;
    }
    // Every picture's bytes were released after encoding: nothing downstream points into the input.
    state.fmt_ctx.reset();
    return 0;
}

}  // namespace onboard
