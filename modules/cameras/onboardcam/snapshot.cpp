#include "snapshot.hpp"

#include <cstring>

#include "onboard_state.hpp"
#include "zarn/cxx/handles.hpp"
#include "zarn/cxx/media.hpp"
#include "zarn/frame.h"
#include "zarn/logger.h"
#include "zarn/memory.h"

namespace onboard {

namespace {

// Snapshots are JPEGs at the encoder's fixed quality (the rate is not used for them).
constexpr int kSnapshotFps = 30;
constexpr int kSnapshotBitrate = 100000;

}  // namespace

Snapshot onboard_device_get_snapshot(const onboard_device& device) {
    std::optional<SnapshotPicture> raw = grab_snapshot_picture(device);
    if (!raw) return {};
    zarn::cxx::VideoEncoder encoder(zarn_video_encoder_create(
        nullptr, ZARN_CODEC_MJPEG, kSnapshotFps, kSnapshotBitrate, raw->format.width, raw->format.height));
    if (!encoder) {
        zarn_log(LOG_ERROR, "Failed to create encoder");
        return {};
    }
    zarn::cxx::Ao2Ref<zarn_frame> frame(zarn_frame_alloc(nullptr, ZARN_FRAME_RAW));
    if (!frame) {
        zarn_log(LOG_ERROR, "Failed to get snapshot");
        return {};
    }
    zarn_frame_set_data(frame.get(), ZARN_FRAME_SLOT_DECODED, raw->picture.get(), 0,
                        ZARN_FRAME_DATA_BORROWED);
    size_t size = 0;
    const void* coded = nullptr;
    if (zarn_video_encoder_encode(encoder.get(), frame.get()) >= 0)
        coded = zarn_frame_get_data(frame.get(), ZARN_FRAME_SLOT_PAYLOAD, &size);
    if (!coded || size == 0) {
        zarn_log(LOG_ERROR, "Failed to get snapshot");
        return {};
    }
    Snapshot snapshot{zarn::cxx::HostBlock(static_cast<uint8_t*>(zarn_malloc(size))), size};
    if (!snapshot.data) return {};
    std::memcpy(snapshot.data.get(), coded, size);
    return snapshot;
}

}  // namespace onboard
