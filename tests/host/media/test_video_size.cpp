// Picture size from parameter sets: the KLV fixtures (High 4:4:4 H.264, Rext H.265), streams made at test
// time by the ffmpeg program (1080p, 720p, 4:2:2, interlaced; Annex B, bare SPS, avcC/hvcC), SPS written bit
// by bit, and broken or truncated input.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media_support.hpp"
#include "subprocess.hpp"
#include "zarn/codec.h"

namespace {

struct Size {
    int width;
    int height;
    // The defaulted comparison lets EXPECT_EQ compare whole sizes.
    bool operator==(const Size&) const = default;
};

// Runs the parser over a heap copy of exactly the given bytes, so that a sanitizer build sees any read past
// them.
int video_size(const std::vector<uint8_t>& bytes, Size& out) {
    // At least one byte is allocated so an empty input still has a valid pointer, while the parser
    // is told the true size of 0.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return zarn_get_video_size(copy.get(), bytes.size(), &out.width, &out.height);
}

// The first NAL unit of an Annex B buffer whose header matches (without its start code).
std::vector<uint8_t> first_unit(const std::vector<uint8_t>& annexb, bool (*match)(const uint8_t*)) {
    size_t i = 0;
    while (i + 3 < annexb.size()) {
        if (annexb[i] == 0 && annexb[i + 1] == 0 && annexb[i + 2] == 1) {
            size_t begin = i + 3;
            size_t end = begin;
            // A unit ends at the next 00 00 00 or 00 00 01, so the leading zero of a four-byte
            // start code is not counted in the unit.
            while (end + 3 <= annexb.size() && !(annexb[end] == 0 && annexb[end + 1] == 0 &&
                                                 (annexb[end + 2] == 1 || annexb[end + 2] == 0)))
                ++end;
            // With no following start code, the loop stops two bytes short. Setting end to the
            // size keeps those last bytes in the unit.
            if (end + 3 > annexb.size()) end = annexb.size();
            if (begin < annexb.size() && match(&annexb[begin]))
                return {annexb.begin() + begin, annexb.begin() + end};
            // Scanning resumes at the end of the rejected unit rather than inside it.
            i = end;
        } else {
            ++i;
        }
    }
    return {};
}
bool h264_sps(const uint8_t* h) {
    // The low five bits of the H.264 header give the NAL type, and type 7 is the SPS.
    return (h[0] & 0x1f) == 7;
}
bool h265_sps(const uint8_t* h) {
    // The H.265 type sits in bits 1–6. For example, a header byte of 0x42 gives 0x21 = 33, the
    // SPS.
    return ((h[0] >> 1) & 0x3f) == 33;
}

TEST(VideoSize, KlvFixturesHighProfiles) {
    struct Case {
        const char* file;
        bool (*sps)(const uint8_t*);
    };
    for (const Case c : {Case{"h264_klv.ts", h264_sps}, Case{"h265_klv.ts", h265_sps}}) {
        const auto stream =
            zarn::test::read_video_stream(std::string(ZARN_FIXTURES_DIR) + "/klv/" + c.file, 0);
        ASSERT_FALSE(stream.extradata.empty()) << c.file;
        Size s{0, 0};
        // The whole extradata and its bare SPS alone must both parse to 160×120.
        ASSERT_EQ(video_size(stream.extradata, s), 0) << c.file;
        EXPECT_EQ(s, (Size{160, 120})) << c.file;
        const auto bare = first_unit(stream.extradata, c.sps);
        ASSERT_FALSE(bare.empty());
        Size b{0, 0};
        ASSERT_EQ(video_size(bare, b), 0) << c.file;
        EXPECT_EQ(b, (Size{160, 120}));
    }
}

struct Generated {
    const char* name;
    const char* codec;  // ffmpeg encoder
    const char* size;   // WxH
    const char* pix_fmt;
    const char* extra;  // more encoder options, or ""
    Size expected;
};

class GeneratedStreams : public ::testing::TestWithParam<Generated> {};

std::vector<uint8_t> bytes_of(const std::string& path) {
    const std::string text = zarn::test::read_file(path);
    return {text.begin(), text.end()};
}

TEST_P(GeneratedStreams, AnnexBBareAndConfigurationRecord) {
    const Generated& g = GetParam();
    zarn::test::TempDir dir;
    // The libx265 encoder selects the .hevc output name and the H.265 SPS matcher below.
    const bool hevc = std::string(g.codec) == "libx265";
    const std::string es = dir / (std::string("out.") + (hevc ? "hevc" : "h264"));
    const std::string mp4 = dir / "out.mp4";
    // Two pictures encoded once at the fastest preset (the parameter sets do not depend on it), then put into
    // MP4 unchanged for the configuration record.
    std::vector<std::string> encode = {ZARN_FFMPEG_PROGRAM,
                                       "-nostdin",
                                       "-v",
                                       "error",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       std::string("testsrc2=size=") + g.size + ":rate=25",
                                       "-frames:v",
                                       "2",
                                       "-c:v",
                                       g.codec,
                                       "-preset",
                                       "ultrafast",
                                       "-pix_fmt",
                                       g.pix_fmt};
    if (hevc) encode.insert(encode.end(), {"-x265-params", "log-level=error"});
    // A non-empty extra string holds interlace flags. These are sent with -top 1 so the stream is
    // coded as top field first.
    if (*g.extra) encode.insert(encode.end(), {"-flags", g.extra, "-top", "1"});
    encode.insert(encode.end(), {"-y", es});
    const auto encoded = zarn::test::run(encode, dir.path());
    ASSERT_EQ(encoded.code, 0) << encoded.err;
    // A stream copy into MP4 changes no bits but stores the parameter sets as an avcC or hvcC
    // record in the extradata.
    const auto remuxed = zarn::test::run(
        {ZARN_FFMPEG_PROGRAM, "-nostdin", "-v", "error", "-i", es, "-c", "copy", "-y", mp4}, dir.path());
    ASSERT_EQ(remuxed.code, 0) << remuxed.err;
    const auto annexb = bytes_of(es);
    Size s{0, 0};
    ASSERT_EQ(video_size(annexb, s), 0);
    EXPECT_EQ(s, g.expected) << "Annex B";
    const auto bare = first_unit(annexb, hevc ? h265_sps : h264_sps);
    // Resetting s before each call keeps a stale size from passing the next check.
    ASSERT_EQ(video_size(bare, s = {}), 0);
    EXPECT_EQ(s, g.expected) << "bare SPS";
    const auto record = zarn::test::read_video_stream(mp4, 0).extradata;
    ASSERT_FALSE(record.empty());
    ASSERT_EQ(record[0], 1) << "an avcC/hvcC record";
    ASSERT_EQ(video_size(record, s = {}), 0);
    EXPECT_EQ(s, g.expected) << "configuration record";
}

INSTANTIATE_TEST_SUITE_P(
    Streams, GeneratedStreams,
    ::testing::Values(Generated{"h264_1080p", "libx264", "1920x1080", "yuv420p", "", {1920, 1080}},
                      Generated{"h264_720p", "libx264", "1280x720", "yuv420p", "", {1280, 720}},
                      Generated{"h264_422_1080p", "libx264", "1920x1080", "yuv422p", "", {1920, 1080}},
                      Generated{
                          "h264_interlaced_576i", "libx264", "720x576", "yuv420p", "+ildct+ilme", {720, 576}},
                      Generated{"h264_odd_crop", "libx264", "638x358", "yuv420p", "", {638, 358}},
                      Generated{"h265_1080p", "libx265", "1920x1080", "yuv420p", "", {1920, 1080}},
                      Generated{"h265_720p", "libx265", "1280x720", "yuv420p", "", {1280, 720}}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes an SPS bit by bit (emulation prevention added).
class SpsWriter {
  public:
    void bits(uint32_t v, int n) {
        // Bits are stored one per element, most significant first.
        for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
    }
    void ue(uint32_t v) {
        // Exp-Golomb coding writes len zeros, then x = v + 1 in len + 1 bits. For example, v = 2
        // gives x = 3, len = 1, and the bits 011. The 64-bit x keeps v = 0xffffffff from
        // overflowing.
        const uint64_t x = uint64_t{v} + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        bits(0, len);
        for (int i = len; i >= 0; --i) bits_.push_back((x >> i) & 1);
    }
    std::vector<uint8_t> nal(uint8_t header) {
        // The stop bit and zero padding end the payload on a byte boundary, so the byte loop below
        // never reads past bits_.
        bits(1, 1);  // rbsp stop bit
        while (bits_.size() % 8) bits_.push_back(0);
        std::vector<uint8_t> out = {header};
        int zeros = 0;
        for (size_t i = 0; i < bits_.size(); i += 8) {
            uint8_t b = 0;
            for (int k = 0; k < 8; ++k) b = static_cast<uint8_t>((b << 1) | bits_[i + k]);
            // After two zero bytes, any byte up to 3 gets a 0x03 inserted before it. This stops
            // the payload from forming a start code.
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            out.push_back(b);
        }
        return out;
    }

  private:
    std::vector<int> bits_;
};

// Baseline SPS: width in macroblocks, height in map units, frame_mbs_only, crop offsets (or none).
std::vector<uint8_t> baseline_sps(uint32_t w_mbs, uint32_t h_units, bool frame_only,
                                  std::vector<uint32_t> crop) {
    SpsWriter w;
    // The profile byte is 66, followed by all-zero constraint flags and a level byte of 30.
    w.bits(66, 8);
    w.bits(0, 8);
    w.bits(30, 8);
    w.ue(0);  // sps id
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(2);  // poc type
    w.ue(1);  // refs
    // This is the gaps-in-frame-num flag. Picture order count type 2 adds no fields before it.
    w.bits(0, 1);
    w.ue(w_mbs - 1);
    w.ue(h_units - 1);
    w.bits(frame_only, 1);
    // The macroblock-adaptive field flag exists only when frames are not all frame macroblocks.
    if (!frame_only) w.bits(0, 1);
    w.bits(1, 1);
    w.bits(!crop.empty(), 1);
    // Crop offsets are written left, right, top, bottom, and only when the list is non-empty.
    for (uint32_t c : crop) w.ue(c);
    w.bits(0, 1);  // no VUI
    // The header byte 0x67 gives NAL type 7.
    return w.nal(0x67);
}

TEST(VideoSize, WrittenSpsCroppingAndLimits) {
    struct Case {
        const char* what;
        std::vector<uint8_t> sps;
        int rc;
        Size size;
    };
    const Case cases[] = {
        {"1080p cropped", baseline_sps(120, 68, true, {0, 0, 0, 4}), 0, {1920, 1080}},
        {"uncropped", baseline_sps(40, 30, true, {}), 0, {640, 480}},
        {"field coded", baseline_sps(45, 18, false, {}), 0, {720, 576}},
        {"field coded, cropped", baseline_sps(120, 34, false, {0, 0, 0, 2}), 0, {1920, 1080}},
        {"left and right crop", baseline_sps(2, 2, true, {1, 2, 0, 0}), 0, {26, 32}},
        {"crop takes the whole width", baseline_sps(2, 2, true, {8, 8, 0, 0}), -1, {}},
        {"crop past the height", baseline_sps(2, 2, true, {0, 0, 100, 0}), -1, {}},
        {"wider than 16384", baseline_sps(1100, 2, true, {}), -1, {}},
        {"huge crop value", baseline_sps(2, 2, true, {0xfffffffe, 0, 0, 0}), -1, {}},
    };
    for (const auto& c : cases) {
        // The −7 sentinel shows whether a failed parse wrote to the outputs.
        Size s{-7, -7};
        EXPECT_EQ(video_size(c.sps, s), c.rc) << c.what;
        if (c.rc == 0)
            EXPECT_EQ(s, c.size) << c.what;
        else
            EXPECT_EQ(s, (Size{-7, -7})) << c.what << ": outputs untouched";
    }
}

TEST(VideoSize, BrokenInputIsRefused) {
    const std::vector<std::vector<uint8_t>> inputs = {
        {},
        {0x67},
        {0, 0, 0, 1},
        {0, 0, 1, 0x68, 0xce, 0x3c, 0x80},                                   // a PPS only
        {0x67, 0x42, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // ue past 32 bits
        {0x42, 0x01, 0x01},                                                  // H.265 SPS cut in the PTL
        {0x01, 0x64, 0x00, 0x1f, 0xff, 0xe1, 0x00, 0x40, 0x67},  // avcC whose SPS runs past the end
        {0x01, 0x01, 0x60},                                      // short configuration record
        {0xff, 0xd8, 0xff, 0xe0},                                // a JPEG
    };
    for (const auto& in : inputs) {
        Size s{0, 0};
        // Each input is refused: it is empty, has no SPS, is cut short, or is not video. The
        // over-long Exp-Golomb case is all zeros after the header bytes.
        EXPECT_EQ(video_size(in, s), -1) << in.size() << " bytes";
    }
    int w = 0;
    EXPECT_EQ(zarn_get_video_size(nullptr, 10, &w, &w), -1);
}

TEST(VideoSize, TruncatedSpsNeverSucceedsWithAWrongSize) {
    for (const char* file : {"h264_klv.ts", "h265_klv.ts"}) {
        const auto stream = zarn::test::read_video_stream(std::string(ZARN_FIXTURES_DIR) + "/klv/" + file, 0);
        // The fourth character of the file name tells "h264" from "h265".
        const auto sps = first_unit(stream.extradata, file[3] == '4' ? h264_sps : h265_sps);
        ASSERT_GT(sps.size(), 8u);
        bool succeeded = false;
        size_t first_success = 0;
        // Every prefix, from empty up to the whole SPS, either fails or gives exactly 160×120.
        // Once a prefix has succeeded, every longer one must succeed too.
        for (size_t n = 0; n <= sps.size(); ++n) {
            Size s{0, 0};
            const std::vector<uint8_t> prefix(sps.begin(), sps.begin() + static_cast<long>(n));
            const int rc = video_size(prefix, s);
            if (rc == 0) {
                EXPECT_EQ(s, (Size{160, 120})) << file << " cut at " << n;
                if (!succeeded) first_success = n;
                succeeded = true;
            } else {
                EXPECT_FALSE(succeeded) << file << ": cut at " << n << " fails after a shorter cut succeeded";
            }
        }
        EXPECT_TRUE(succeeded);
        // At least four bytes of SPS must be present before any success.
        EXPECT_GT(first_success, 3u) << file;
    }
}

}  // namespace
