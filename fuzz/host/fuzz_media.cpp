// Fuzzes the media parsers of untrusted bytes: picture size from parameter sets, the key-frame test of
// H.264/H.265 payloads, and both ADTS helpers. Everything runs over an exact-size copy so that the sanitizers
// see a read past the input; results must be consistent (sizes positive and bounded, a config made from a
// header describes that header).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zarn/ao2.h"
#include "zarn/codec.h"
#include "zarn/frame.h"
#include "zarn/memory.h"

namespace {

void check_video_size(const uint8_t* data, size_t size) {
    int width = -5;
    int height = -5;
    const int rc = zarn_get_video_size(data, size, &width, &height);
    if (rc == 0 && (width <= 0 || height <= 0 || width > 16384 || height > 16384)) std::abort();
    if (rc != 0 && (rc != -1 || width != -5 || height != -5)) std::abort();
}

void check_key(const uint8_t* data, size_t size) {
    for (int codec : {ZARN_CODEC_H264, ZARN_CODEC_H265}) {
        zarn_frame* frame = zarn_frame_alloc(nullptr, ZARN_FRAME_VIDEO);
        if (!frame) return;
        zarn_frame_set_codec(frame, codec);
        zarn_frame_set_data(frame, ZARN_FRAME_SLOT_PAYLOAD, const_cast<uint8_t*>(data), size,
                            ZARN_FRAME_DATA_BORROWED);
        const int key = zarn_frame_is_key(frame);
        if (key != 0 && key != 1) std::abort();
        __ao2_ref(frame, -1, "fuzz", __FILE__, __LINE__, __func__);
    }
}

void check_adts(const uint8_t* data, size_t size, size_t payload) {
    size_t config_size = 0;
    int rate = 0;
    int channels = -1;
    uint8_t* config =
        zarn_audio_create_extradata_from_adts_header(data, size, &config_size, &rate, &channels);
    if (config) {
        if (config_size != 2 || rate < 7350 || rate > 96000 || channels < 0 || channels > 8) std::abort();
        uint8_t header[7];
        const int rc = zarn_audio_create_adts_header(header, config, config_size, payload);
        if ((rc == 0) != (payload <= 8184)) std::abort();
        if (rc == 0) {
            int rate2 = 0;
            int channels2 = -1;
            uint8_t* again = zarn_audio_create_extradata_from_adts_header(header, sizeof header, nullptr,
                                                                          &rate2, &channels2);
            if (!again || std::memcmp(again, config, 2) != 0 || rate2 != rate || channels2 != channels)
                std::abort();
            __zarn_free(again, __FILE__, __LINE__, __func__);
        }
        __zarn_free(config, __FILE__, __LINE__, __func__);
    }
    uint8_t out[7];
    std::memset(out, 0xee, sizeof out);
    if (zarn_audio_create_adts_header(out, data, size, payload) == 0) {
        uint8_t* back =
            zarn_audio_create_extradata_from_adts_header(out, sizeof out, nullptr, nullptr, nullptr);
        if (!back) std::abort();  // a header we wrote must read back
        __zarn_free(back, __FILE__, __LINE__, __func__);
    } else {
        for (uint8_t b : out)
            if (b != 0xee) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the payload size given to the ADTS writer; the rest is the input.
    const size_t payload = static_cast<size_t>(data[0]) * 40;
    const size_t n = size - 1;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(copy.get(), data + 1, n);
    check_video_size(copy.get(), n);
    check_key(copy.get(), n);
    check_adts(copy.get(), n, payload);
    return 0;
}
