// The probe: opens a URL as a camera would (RTSP over TCP, audio allowed), decodes the first picture and
// answers with the stream formats and a small MJPEG snapshot.
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "host_log.hpp"
#include "probe_rules.hpp"
#include "url_camera.hpp"
#include "video_frames.hpp"
#include "zarn/codec.h"
#include "zarn/logger.h"
#include "zarn/memory.h"
#include "zarn/utils.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace zarn::urlcam {
namespace {

struct ProbeSession {
    explicit ProbeSession(UrlCamera& probed) : camera(probed) {}
    UrlCamera& camera;
    std::optional<ProbeGate> gate;
    zarn::cxx::VideoDecoder decoder;
    FramePtr picture;  // the first frame whose picture was decoded

    const std::string& display_url() const { return camera.config->display_url; }
    void fail(const char* text) {
        camera.error_text = text;
        camera.shared.request_stop();
    }
};

void decode(ProbeSession& session, zarn_frame* frame) {
    if (!session.decoder) {
        const std::optional<int> codec = host_video_codec(
            session.camera.input->streams[session.camera.chosen->video_index]->codecpar->codec_id);
        if (!codec) return session.fail("Could not find decoder for stream");
        session.decoder.reset(zarn_video_decoder_create(nullptr, *codec, 0, 3));
        if (!session.decoder) return session.fail("Failed to create decoder");
    }
    const int rc = zarn_video_decoder_decode(session.decoder.get(), frame);
    if (rc < 0) {
        if (rc != AVERROR(EAGAIN))
            zarn_log(LOG_WARNING, "[%s] Decode frame failed\n", session.display_url().c_str());
        return;
    }
    if (!zarn_frame_get_data(frame, ZARN_FRAME_SLOT_DECODED, nullptr)) return;
    ao2_ref(frame, +1);
    session.picture.reset(frame);
    session.gate->picture_decoded();
}

void probe_fn(zarn_frame* frame, void* data) {
    auto& session = *static_cast<ProbeSession*>(data);
    if (!frame) return;
    UrlCamera& camera = session.camera;
    if (!session.gate) {
        session.gate.emplace(camera.probe_start_s, camera.chosen && camera.chosen->audio_index >= 0,
                             camera.probe_limit_s);
        if (camera.audio_unusable) session.gate->audio_unusable();
    }
    LogLines log;
    const ProbeGate::Step step =
        session.gate->on_frame(zarn_frame_get_kind(frame) == ZARN_FRAME_AUDIO,
                               static_cast<int64_t>(time(nullptr)), session.display_url(), log);
    write_lines(log);
    if (step == ProbeGate::Step::timed_out) return session.fail("Stream timed out");
    if (step == ProbeGate::Step::decode) decode(session, frame);
    if (session.gate->stop()) camera.shared.request_stop();
}

zarn_stream_format* new_format(const char* codec_name, const char* transport) {
    auto* format = static_cast<zarn_stream_format*>(zarn_calloc(1, sizeof(zarn_stream_format)));
    if (!format) return nullptr;
    const std::string codec = format_codec_name(codec_name);
    std::strncpy(format->codec, codec.c_str(), sizeof format->codec - 1);
    std::strncpy(format->transport, transport, sizeof format->transport - 1);
    return format;
}

void add_format(zarn_stream_format_list& list, zarn_stream_format* format) {
    if (format && zarn_stream_format_list_append(&list, format) != 0) zarn_free(format);
}

// The snapshot, or nothing when the encoder fails (the probe still succeeds).
void add_snapshot(zarn_discovery_item& item, zarn_frame* picture, const AVFrame& decoded, const char* objid) {
    const int width = snapshot_width(decoded.width, decoded.height);
    zarn_debug(4, "Creating low res mjpg encoder %dx%d\n", width, kSnapshotHeight);
    zarn::cxx::VideoEncoder encoder(
        zarn_video_encoder_create(objid, ZARN_CODEC_MJPEG, 1, 50000, width, kSnapshotHeight));
    if (!encoder) {
        zarn_log(LOG_ERROR, "Failed to create encoder\n");
        return;
    }
    FramePtr frame(zarn_frame_alloc(objid, ZARN_FRAME_RAW));
    if (!frame) return;
    void* picture_data = zarn_frame_get_data(picture, ZARN_FRAME_SLOT_DECODED, nullptr);
    zarn_frame_set_data(frame.get(), ZARN_FRAME_SLOT_DECODED, picture_data, 0, ZARN_FRAME_DATA_BORROWED);
    size_t size = 0;
    const void* jpeg = nullptr;
    if (zarn_video_encoder_encode(encoder.get(), frame.get()) != 0 ||
        !(jpeg = zarn_frame_get_data(frame.get(), ZARN_FRAME_SLOT_PAYLOAD, &size)) || size == 0) {
        zarn_log(LOG_ERROR, "Failed to get snapshot\n");
        return;
    }
    auto* copy = static_cast<uint8_t*>(zarn_malloc(size));
    if (!copy) return;
    std::memcpy(copy, jpeg, size);
    item.snapshot = copy;
    item.snapshot_len = size;
}

zarn_discovery_item* failed(char** error, const std::string& text) {
    if (error) *error = zarn_strdup(text.c_str());
    return nullptr;
}

}  // namespace

zarn_discovery_item* url_probe(zarn_variable* args, char** error) {
    UrlCamera camera(args, nullptr);
    camera.force_tcp = true;
    camera.probe_start_s = static_cast<int64_t>(time(nullptr));
    camera.probe_limit_s = limit_seconds(zarn_host_get(kProbeLimitVariable), kDefaultProbeLimitS);
    ProbeSession session(camera);

    int rc = pre_loop(camera);
    if (rc == 0) rc = stream_loop(camera, probe_fn, &session);
    if (rc != 0) return failed(error, zarn::cxx::av_error_text(rc == -1 ? AVERROR(EPERM) : rc));
    if (!camera.error_text.empty()) return failed(error, camera.error_text);

    zarn::cxx::Ao2Owned<zarn_discovery_item> item(zarn_discovery_item_alloc(nullptr));
    if (!item || zarn_string_field_set(item.get(), type, "URL") != 0) return failed(error, "Out of memory");
    const char* transport = camera.config->transport;
    const AVFormatContext& input = *camera.input;

    if (camera.chosen->audio_index >= 0) {
        const AVCodecParameters& audio = *input.streams[camera.chosen->audio_index]->codecpar;
        zarn_debug(4, "Found audio stream: %s/%d/%d\n", avcodec_get_name(audio.codec_id), audio.sample_rate,
                   audio.ch_layout.nb_channels);
        if (audio.codec_id != AV_CODEC_ID_NONE) {
            zarn_stream_format* format = new_format(avcodec_get_name(audio.codec_id), transport);
            if (format) {
                format->sample_rate = audio.sample_rate;
                format->channels = audio.ch_layout.nb_channels;
            }
            add_format(item->audio_formats, format);
        }
    }

    if (!session.picture) return failed(error, "Could not read the video stream");
    const auto* decoded = static_cast<const AVFrame*>(
        zarn_frame_get_data(session.picture.get(), ZARN_FRAME_SLOT_DECODED, nullptr));
    const AVCodecParameters& video = *input.streams[camera.chosen->video_index]->codecpar;
    zarn_stream_format* format = new_format(avcodec_get_name(video.codec_id), transport);
    if (format) {
        format->width = decoded->width;
        format->height = decoded->height;
    }
    add_format(item->video_formats, format);
    zarn_debug(4, "Decoded frame size: %dx%d\n", decoded->width, decoded->height);
    // The snapshot frame is named by the display URL: the URL itself may carry credentials.
    add_snapshot(*item, session.picture.get(), *decoded, camera.config->display_url.c_str());
    return item.release();
}

}  // namespace zarn::urlcam
