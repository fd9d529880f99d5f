// Arbitrary packets through one access-unit normaliser (H.264 or H.265, with or without the stream's
// parameter sets, with a size reader that succeeds or fails), each frame assembled into a buffer of exactly
// the packet size plus the slack the camera allocates.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "access_unit.hpp"
#include "video_payload.hpp"

using namespace zarn::urlcam;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const VideoCodec codec = input.ConsumeBool() ? VideoCodec::h265 : VideoCodec::h264;
    SharedBytes stream_config;
    if (input.ConsumeBool()) {
        stream_config =
            std::make_shared<const Bytes>(input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange(0, 64)));
    }
    const PictureSize stream_size{input.ConsumeIntegralInRange(0, 4096),
                                  input.ConsumeIntegralInRange(0, 4096)};
    const int reader_mode = input.ConsumeIntegralInRange(0, 2);
    auto reader = [reader_mode](std::span<const uint8_t> sets, PictureSize& out) {
        if (reader_mode == 0 || sets.empty()) return false;
        // Derives a size from the bytes, so that some blocks change the size and some do not.
        out = reader_mode == 1 ? PictureSize{640, 360} : PictureSize{64 * (sets.back() % 4), 360};
        return true;
    };
    AccessUnitNormaliser normaliser(codec, stream_config, stream_size, reader);
    const int64_t time = input.ConsumeIntegral<int64_t>();
    while (input.remaining_bytes() > 0) {
        const std::vector<uint8_t> packet = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange(0, 512));
        LogLines log;
        const AccessUnit au = normaliser.normalise(packet, true, 0x1a2b, log);
        // A configuration learnt from the stream is always whole: never half of one.
        if (au.config_changed && (!au.config || !has_parameter_sets(*au.config, codec == VideoCodec::h265)))
            __builtin_trap();
        if (au.kind != AccessUnit::Kind::frame) continue;
        if (au.unit.size() > packet.size()) __builtin_trap();
        auto out = std::make_unique<uint8_t[]>(packet.size() + kPayloadSlack);
        const size_t n = write_payload(codec, time, au.unit, {out.get(), packet.size() + kPayloadSlack});
        if (n == 0 || n > packet.size() + kPayloadSlack) __builtin_trap();
        // The access unit always follows a four-byte start code.
        const size_t t = timestamp_text(time).size() + 8;
        if (n < t + 4 || out[t] != 0 || out[t + 1] != 0 || out[t + 2] != 0 || out[t + 3] != 1)
            __builtin_trap();
    }
    return 0;
}
