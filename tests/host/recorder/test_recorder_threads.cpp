// A device thread pushing frames while the writer writes (run under ThreadSanitizer): every frame is either
// written or counted as dropped, and what is written plays.
#include <thread>

#include "recorder_support.hpp"

namespace zarn::test {
namespace {

TEST(RecorderThreads, PushingWhileTheWriterWrites) {
    TempDir tmp;
    const auto jpeg = encode_video(ZARN_CODEC_MJPEG, 160, 120, 1);
    ASSERT_FALSE(jpeg.empty());
    zarn::recorder::Settings s;
    s.dir = tmp.path();
    s.keep = 2;
    s.segment_usec = 1'000'000;
    s.max_frames = 4;  // small, so that drops happen while the writer runs
    s.min_free.bytes = 0;
    constexpr int kFrames = 600;
    {
        zarn::recorder::Recorder rec("cam", s);
        rec.start();
        std::thread device([&] {
            for (int i = 0; i < kFrames; ++i)
                rec.push(make_frame(ZARN_FRAME_VIDEO, ZARN_CODEC_MJPEG, jpeg[0], kStart + int64_t{i} * 40'000)
                             .get());
        });
        device.join();
        rec.flush();
        EXPECT_EQ(rec.counters().written.load() + rec.counters().drops.load(), kFrames);
    }
    const auto segments = files(tmp.path(), {".mkv"});
    ASSERT_FALSE(segments.empty());
    EXPECT_LE(segments.size(), 2u);
    for (const auto& name : segments) EXPECT_EQ(probe(tmp / name).errors, "") << name;
}

}  // namespace
}  // namespace zarn::test
