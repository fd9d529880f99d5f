// Arbitrary packet sequences (stream indexes, pts, time bases, wall clocks) through the packet clock and the
// audio gap measurement: no sum may overflow (UBSan), and silence stays bounded.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

#include "audio_path.hpp"
#include "stream_timing.hpp"

using namespace zarn::urlcam;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    PacketClock clock(input.ConsumeIntegralInRange<size_t>(0, 12), input.ConsumeBool(), input.ConsumeBool());
    AudioTimes audio;
    const auto lengths = frame_lengths(input.ConsumeIntegralInRange<int64_t>(0, 4096),
                                       input.ConsumeIntegralInRange(0, 192000), TimeBase{1, 90000});
    while (input.remaining_bytes() > 0) {
        TimedPacket packet;
        packet.stream_index = input.ConsumeIntegralInRange(-2, 5000);
        packet.kind = input.ConsumeBool() ? MediaKind::audio : MediaKind::video;
        packet.pts = input.ConsumeIntegral<int64_t>();
        packet.time_base = {input.ConsumeIntegral<int>(), input.ConsumeIntegral<int>()};
        WallClock wall{input.ConsumeIntegral<int64_t>(), 0};
        wall.now_us = input.ConsumeBool() ? wall.arrival_us : input.ConsumeIntegral<int64_t>();
        LogLines log;
        const auto r = clock.on_packet(packet, wall, audio, true, log);
        if (r.verdict == Verdict::end_loop) break;
        if (r.verdict == Verdict::use && packet.kind == MediaKind::audio && lengths) {
            const auto silent =
                measure_gap(audio, *lengths, GapInput{r.handoff_us, true, false, true, 1}, log);
            if (silent.size() > static_cast<size_t>(30'000'000 / lengths->aac_us) + 1) __builtin_trap();
            for (size_t i = 0; i < silent.size(); ++i) silent_frame_made(audio, *lengths);
        }
    }
    return 0;
}
