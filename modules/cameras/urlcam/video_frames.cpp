#include "video_frames.hpp"

#include <cstring>
#include <string>

#include "video_payload.hpp"
#include "zarn/api.h"
#include "zarn/codec.h"
#include "zarn/logger.h"
#include "zarn/memory.h"
#include "zarn/strings.h"
#include "zarn/utils.h"

namespace zarn::urlcam {
namespace {

int host_codec(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::h264:
            return ZARN_CODEC_H264;
        case VideoCodec::h265:
            return ZARN_CODEC_H265;
        case VideoCodec::mjpeg:
            return ZARN_CODEC_MJPEG;
    }
    return ZARN_CODEC_H264;
}

bool read_size(std::span<const uint8_t> sets, PictureSize& size) {
    int width = 0;
    int height = 0;
    if (zarn_get_video_size(sets.data(), sets.size(), &width, &height) != 0) return false;
    size = {width, height};
    return true;
}

// Drops the frame's reference of its configuration object.
void release_config(zarn_frame* /*frame*/, void* object) {
    ao2_cleanup(object);
}

}  // namespace

HostObject host_bytes(std::span<const uint8_t> bytes) {
    HostObject object(ao2_alloc(bytes.size() ? bytes.size() : 1, nullptr));
    if (object && !bytes.empty()) std::memcpy(object.get(), bytes.data(), bytes.size());
    return object;
}

VideoFrames::VideoFrames(VideoCodec codec, SharedBytes stream_config, PictureSize stream_size)
    : codec_(codec) {
    if (codec == VideoCodec::mjpeg)
        mjpeg_config_ = std::move(stream_config);
    else
        normaliser_.emplace(codec, std::move(stream_config), stream_size, read_size);
}

const SharedBytes& VideoFrames::config() const noexcept {
    return normaliser_ ? normaliser_->config() : mjpeg_config_;
}

void* VideoFrames::host_config(const SharedBytes& config) {
    if (!config || config->empty()) return nullptr;
    if (config != host_config_source_ || !host_config_) {
        host_config_ = host_bytes(*config);
        host_config_source_ = host_config_ ? config : nullptr;
    }
    return host_config_.get();
}

void VideoFrames::attach_config(zarn_frame* frame, const SharedBytes& config) {
    void* object = host_config(config);
    if (!object) return;
    ao2_ref(object, +1);
    if (zarn_frame_set_destructor(frame, ZARN_FRAME_DESTRUCTOR_ON_FREE, release_config, object) != 0) {
        ao2_ref(object, -1);
        return;
    }
    zarn_frame_set_data(frame, ZARN_FRAME_SLOT_CONFIG, object, config->size(), ZARN_FRAME_DATA_BORROWED);
}

bool VideoFrames::attach_payload(zarn_frame* frame, const UnitView& unit, int64_t time_us) {
    const size_t capacity = unit.size() + kPayloadSlack;
    HostObject payload(ao2_alloc(capacity, nullptr));
    if (!payload) return false;
    auto* bytes = static_cast<uint8_t*>(payload.get());
    size_t length = 0;
    if (codec_ == VideoCodec::mjpeg) {
        for (size_t i = 0; i < unit.size(); ++i) bytes[i] = *unit.at(i);
        length = unit.size();
    } else {
        length = write_payload(codec_, time_us, unit, std::span<uint8_t>(bytes, capacity));
        if (length == 0) return false;
    }
    if (zarn_frame_set_data(frame, ZARN_FRAME_SLOT_PAYLOAD, payload.get(), length, ZARN_FRAME_DATA_AO2) != 0)
        return false;
    payload.release();  // the frame holds the reference now
    return true;
}

void VideoFrames::publish_stats(zarn_frame* frame, const char* objid) {
    if (!codec_stats_done_) {
        codec_stats_done_ = true;
        zarn_stats_insert_strings(objid, "STAT_VIDEO_CODEC",
                                  zarn_codec_to_string(zarn_frame_get_codec(frame)), nullptr);
    }
    size_t size = 0;
    const void* config = zarn_frame_get_data(frame, ZARN_FRAME_SLOT_CONFIG, &size);
    if (!config_stats_done_ && config && size > 0) {
        config_stats_done_ = true;
        std::string text(2 * size + 8, '\0');
        zarn_base64encode(text.data(), static_cast<const unsigned char*>(config), static_cast<int>(size),
                          static_cast<int>(text.size()));
        zarn_stats_insert_strings(objid, "STAT_VIDEO_CODEC_CONFIG", text.c_str(), nullptr);
    }
}

VideoFrames::Result VideoFrames::build(std::span<const uint8_t> packet, int64_t time_us, CameraShared& state,
                                       bool probing, LogLines& log) {
    Result result;
    UnitView unit(packet);
    SharedBytes config;
    if (normaliser_) {
        AccessUnit normalised =
            normaliser_->normalise(packet, state.verbose_on(), objid_number(state.objid), log);
        switch (normalised.kind) {
            case AccessUnit::Kind::frame:
                break;
            case AccessUnit::Kind::size_changed:
                result.size_changed = true;
                return result;
            case AccessUnit::Kind::empty:
                return result;
        }
        unit = normalised.unit;
        config = normalised.config;
    } else {
        if (!mjpeg_config_ && packet.size() > 16) {
            if (auto header = find_mjpeg_config(packet))
                mjpeg_config_ = std::make_shared<const Bytes>(header->begin(), header->end());
        }
        config = mjpeg_config_;
    }

    FramePtr frame(zarn_frame_alloc(state.objid, ZARN_FRAME_VIDEO));
    if (!frame) return result;
    attach_config(frame.get(), config);
    if (!attach_payload(frame.get(), unit, time_us)) {
        log.at().error("Could not allocate a video frame of %zu bytes\n", unit.size() + kPayloadSlack);
        return result;
    }
    zarn_frame_set_codec(frame.get(), host_codec(codec_));
    zarn_frame_set_pts_usec(frame.get(), time_us);
    if (!probing) publish_stats(frame.get(), state.objid);
    attach_analytics(frame.get(), state);
    result.frame = std::move(frame);
    return result;
}

void attach_analytics(zarn_frame* frame, CameraShared& state) {
    if (!state.ana_str || zarn_str_strlen(state.ana_str) == 0) return;
    std::string text(zarn_str_buffer(state.ana_str), zarn_str_strlen(state.ana_str));
    text += ']';
    zarn_str_reset(state.ana_str);
    zarn_debug(10, "[%08llx] ana_str: %s\n", objid_number(state.objid), text.c_str());
    auto* copy = static_cast<char*>(zarn_malloc(text.size() + 1));
    if (!copy) return;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    if (zarn_frame_set_data(frame, ZARN_FRAME_SLOT_ANALYTICS, copy, text.size(), ZARN_FRAME_DATA_HEAP) != 0)
        zarn_free(copy);
}

}  // namespace zarn::urlcam
