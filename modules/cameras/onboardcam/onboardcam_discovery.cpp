#include "onboardcam_discovery.hpp"

#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "capture_input.hpp"
#include "device_list.hpp"
#include "picture.hpp"
#include "text_format.hpp"
#include "zarn/logger.h"
#include "zarn/memory.h"

namespace onboard {

namespace {

constexpr int kSnapshotTries = 5;

const char* pix_fmt_text(AVPixelFormat pix_fmt) {
    const char* name = av_get_pix_fmt_name(pix_fmt);
    return name ? name : "(null)";
}

// Appends a zero-filled "h264" entry for a format; the item owns it from then on.
void add_stream_format(zarn_discovery_item& item, const onboard_format& format) {
    auto* entry = static_cast<zarn_stream_format*>(zarn_calloc(1, sizeof(zarn_stream_format)));
    if (!entry) return;
    std::strcpy(entry->codec, "h264");
    entry->width = format.width;
    entry->height = format.height;
    entry->framerate = format.framerate;
    if (zarn_stream_format_list_append(&item.video_formats, entry) != 0) zarn_free(entry);
}

void chain(zarn_discovery_result& result, zarn_discovery_item* item) {
    if (result.tail)
        result.tail->next = item;
    else
        result.head = item;
    result.tail = item;
}

}  // namespace

const onboard_format& snapshot_format(const onboard_device& device) {
    for (const onboard_format& format : device.formats)
        if (format.width >= 301 && format.width <= 599) return format;
    return device.formats.front();
}

std::optional<SnapshotPicture> grab_snapshot_picture(const onboard_device& device) {
    if (!av_find_input_format(input_format_name(device.input))) {
        zarn_log(LOG_ERROR, "Discovery onboard snapshots not implemented for this platform");
        return std::nullopt;
    }
    const onboard_format& format = snapshot_format(device);
    zarn_debug(1, "Getting snapshot from %s (%dx%d)", device.name.c_str(), format.width, format.height);
    const std::string rate = text_printf("%.3f", static_cast<double>(format.framerate));
    CaptureOptions options{{"video_size", text_printf("%dx%d", format.width, format.height)},
                           {"pixel_format", pix_fmt_text(format.pix_fmt)}};
    // A device that did not tell its rate is left to its own.
    if (format.framerate > 0) options.emplace_back("framerate", rate);
    OpenedInput opened = open_capture(device.input, capture_url(device, format, rate), options, false);
    if (!opened.input) {
        zarn_log(LOG_ERROR, "avformat_open_input() failed");
        zarn_debug(1, "Snapshot of '%s': %s", device.name.c_str(), opened.error.c_str());
        return std::nullopt;
    }
    AVFormatContext& input = *opened.input;
    if (avformat_find_stream_info(&input, nullptr) < 0) {
        zarn_log(LOG_ERROR, "av_find_stream_info() failed");
        return std::nullopt;
    }
    const int video = first_video_stream(input);
    zarn::cxx::AvPacket packet(av_packet_alloc());
    if (!packet) return std::nullopt;
    bool got_video = false;
    for (int tries = 0; tries < kSnapshotTries && !got_video; ++tries) {
        if (av_read_frame(&input, packet.get()) < 0) {
            zarn_log(LOG_ERROR, "Could not read the frame from device '%s'", device.name.c_str());
            return std::nullopt;
        }
        got_video = packet->stream_index == video;
        if (!got_video) av_packet_unref(packet.get());
    }
    if (!got_video) {
        zarn_log(LOG_ERROR, "Did not get video frame from %d tries", kSnapshotTries);
        return std::nullopt;
    }
    // The input is closed once the picture is in hand; the packet keeps its own reference to the bytes.
    opened.input.reset();

    SnapshotPicture snapshot{std::move(packet), zarn::cxx::AvFrame(av_frame_alloc()), format};
    if (!snapshot.picture) return std::nullopt;
    if (auto error = describe_picture(*snapshot.picture, snapshot.packet->data, snapshot.packet->size,
                                      format.pix_fmt, format.width, format.height)) {
        zarn_log(LOG_ERROR, "%s", error->c_str());
        return std::nullopt;
    }
    snapshot.picture->pts = 0;
    return snapshot;
}

zarn::cxx::Ao2Ref<zarn_discovery_result> discovery_result(const DeviceList& list,
                                                          const SnapshotFn& snapshot) {
    zarn::cxx::Ao2Ref<zarn_discovery_result> result(zarn_discovery_result_alloc());
    if (!result) return result;
    if (list.failed()) {
        zarn_log(LOG_ERROR, "Discovering failed: %s", list.error.c_str());
        return result;
    }
    if (list.devices.empty()) {
        zarn_log(LOG_WARNING, "No devices were discovered");
        return result;
    }
    const int count = static_cast<int>(list.devices.size());
    for (int i = 0; i < count; ++i) {
        const onboard_device& device = list.devices[static_cast<size_t>(i)];
        zarn_debug(4, "Checking '%s' (%d from %d)", device.name.c_str(), i + 1, count);
        zarn_discovery_item* item = zarn_discovery_item_alloc("ONBOARD");
        if (!item) continue;
        // The result's chain takes the item's reference at once, so every way out releases it.
        chain(*result.get(), item);
        zarn_string_field_set(item, name, device.name.c_str());
        zarn_debug(5, "%d %s", i, device.name.c_str());
        for (const onboard_format& format : device.formats) {
            zarn_debug(5, "      %dx%d/%.3f/%s", format.width, format.height,
                       static_cast<double>(format.framerate), pix_fmt_text(format.pix_fmt));
            add_stream_format(*item, format);
        }
        if (snapshot) {
            Snapshot picture = snapshot(device);
            if (picture.data) {
                item->snapshot = picture.data.release();
                item->snapshot_len = picture.size;
            }
        }
    }
    return result;
}

zarn::cxx::Ao2Ref<zarn_discovery_result> discover(const SnapshotFn& snapshot) {
    return discovery_result(onboard_device_get_list(), snapshot);
}

}  // namespace onboard
