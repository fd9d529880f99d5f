// Access-unit normalisation and payload assembly over synthetic H.264/H.265 packets: leading units,
// parameter sets found, collected, compared and replaced, size changes, Annex B units that look like length
// fields, and the timestamp unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "access_unit.hpp"
#include "video_payload.hpp"

namespace {

using namespace zarn::urlcam;
using Kind = AccessUnit::Kind;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A NAL unit behind a four-byte (or three-byte) start code.
Bytes nal4(Bytes unit) {
    return cat({{0, 0, 0, 1}, unit});
}
Bytes nal3(Bytes unit) {
    return cat({{0, 0, 1}, unit});
}

// H.264 units.
const Bytes kAud = nal4({0x09, 0xF0});
const Bytes kSei = nal4({0x06, 0x05, 0x02, 0xAA, 0xBB, 0x80});
const Bytes kSps = nal4({0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80});
const Bytes kSpsOther = nal4({0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40});  // another size
const Bytes kSpsSameSize = nal4({0x67, 0x4D, 0x40, 0x1E, 0xDA, 0x02, 0x80});
const Bytes kPps = nal4({0x68, 0xCE, 0x3C, 0x80});
const Bytes kIdr = nal4({0x65, 0x88, 0x84, 0x00, 0x33, 0xFF});
const Bytes kSlice = nal4({0x41, 0x9A, 0x02, 0x04});

// H.265 units (two-byte headers).
const Bytes kAud5 = nal4({0x46, 0x01, 0x50});
const Bytes kVps = nal4({0x40, 0x01, 0x0C, 0x01, 0xFF});
const Bytes kSps5 = nal4({0x42, 0x01, 0x01, 0x01, 0x60});
const Bytes kSps5Other = nal4({0x42, 0x01, 0x01, 0x02, 0x60});
const Bytes kPps5 = nal4({0x44, 0x01, 0xC1, 0x72});
const Bytes kSei5 = nal4({0x4E, 0x01, 0x05, 0x01, 0x80});
const Bytes kIdr5 = nal4({0x26, 0x01, 0xAF, 0x09});

constexpr PictureSize k640{640, 360};
constexpr PictureSize k1280{1280, 720};

// Tells the picture size by the parameter sets' bytes, as the host's reader would.
bool read_size(std::span<const uint8_t> sets, PictureSize& size) {
    const Bytes block(sets.begin(), sets.end());
    auto holds = [&](const Bytes& unit) {
        return std::search(block.begin(), block.end(), unit.begin() + 4, unit.end()) != block.end();
    };
    if (holds(kSpsOther) || holds(kSps5Other)) {
        size = k1280;
        return true;
    }
    if (holds(kSps) || holds(kSpsSameSize) || holds(kSps5)) {
        size = k640;
        return true;
    }
    return false;
}

struct Case {
    const char* name;
    VideoCodec codec;
    Bytes packet;
    std::optional<Bytes> stream_config;
    Kind kind;
    Bytes unit;                   // for frame
    std::optional<Bytes> config;  // what the frame carries afterwards
    bool config_changed;
    const char* notice;  // a NOTICE line expected, or ""
};

// Annex B packets that also tile exactly as one length-prefixed unit: 00 00 01 41 is 0x141 = 321 bytes after
// the four length bytes, 00 00 01 02 is 0x102 = 258.
Bytes slice325() {
    Bytes p(325, 0x5A);
    const Bytes head = {0, 0, 1, 0x41, 0x34};
    std::copy(head.begin(), head.end(), p.begin());
    return p;
}
Bytes unit262() {
    Bytes p(262, 0x5A);
    const Bytes head = {0, 0, 1, 0x02, 0x01};
    std::copy(head.begin(), head.end(), p.begin());
    return p;
}

Bytes view_bytes(const UnitView& v) {
    return v.copy(0, v.size());
}

TEST(AccessUnit, Normalisation) {
    const Bytes sets = cat({kSps, kPps});
    const Bytes sets5 = cat({kVps, kSps5, kPps5});
    const std::vector<Case> cases = {
        {"key frame: delimiter, SEI and parameter sets go, the sets become the configuration",
         VideoCodec::h264, cat({kAud, kSei, kSps, kPps, kIdr}), std::nullopt, Kind::frame, kIdr, sets, true,
         "Found SPS/PPS in the stream. Size: 19\n"},
        {"x264 key frame (9,7,8,6,7,8,5)", VideoCodec::h264, cat({kAud, kSps, kPps, kSei, kSps, kPps, kIdr}),
         std::nullopt, Kind::frame, kIdr, sets, true, "Found SPS/PPS in the stream. Size: 19\n"},
        {"same sets as the stream's: only the slice", VideoCodec::h264, cat({kAud, kSei, kSps, kPps, kIdr}),
         sets, Kind::frame, kIdr, sets, false, ""},
        {"sets of another size: size change",
         VideoCodec::h264,
         cat({kSpsOther, kPps, kIdr}),
         sets,
         Kind::size_changed,
         {},
         sets,
         false,
         "Video size changed from 640x360 to 1280x720, extradata changed from "},
        {"other sets of the same size replace the configuration", VideoCodec::h264,
         cat({kSpsSameSize, kPps, kIdr}), sets, Kind::frame, kIdr, cat({kSpsSameSize, kPps}), true,
         "Found SPS/PPS in the stream. Size: 19\n"},
        {"sets whose size cannot be read change nothing", VideoCodec::h264,
         cat({nal4({0x67, 0x00}), kPps, kIdr}), sets, Kind::frame, kIdr, sets, false, ""},
        {"an incomplete block (SPS alone) does not replace the configuration", VideoCodec::h264,
         cat({kSpsSameSize, kIdr}), sets, Kind::frame, kIdr, sets, false, ""},
        {"stored sets longer than the in-band ones are compared whole", VideoCodec::h264,
         cat({kSpsSameSize, kPps, kIdr}), cat({kSpsSameSize, kPps, kPps}), Kind::frame, kIdr,
         cat({kSpsSameSize, kPps}), true, "Found SPS/PPS"},
        {"a lone delimiter gives nothing",
         VideoCodec::h264,
         kAud,
         std::nullopt,
         Kind::empty,
         {},
         std::nullopt,
         false,
         ""},
        {"delimiter and SEI without a slice give nothing",
         VideoCodec::h264,
         cat({kAud, kSei}),
         std::nullopt,
         Kind::empty,
         {},
         std::nullopt,
         false,
         ""},
        {"parameter sets alone are learnt, no frame",
         VideoCodec::h264,
         cat({kSps, kPps}),
         std::nullopt,
         Kind::empty,
         {},
         sets,
         true,
         "Found SPS/PPS in the stream. Size: 19\n"},
        {"SEI then PPS then slice: up to the slice", VideoCodec::h264, cat({kSei, kPps, kSlice}), sets,
         Kind::frame, kSlice, sets, false, ""},
        {"a plain slice passes", VideoCodec::h264, kSlice, sets, Kind::frame, kSlice, sets, false, ""},
        {"a three-byte start code is left for assembly", VideoCodec::h264, nal3({0x65, 0x88, 0x84}), sets,
         Kind::frame, nal3({0x65, 0x88, 0x84}), sets, false, ""},
        {"delimiter before a three-byte start code", VideoCodec::h264, cat({kAud, nal3({0x41, 0x9A})}), sets,
         Kind::frame, nal4({0x41, 0x9A}), sets, false, ""},
        {"truncated delimiter",
         VideoCodec::h264,
         Bytes{0, 0, 0, 1, 0x09},
         sets,
         Kind::empty,
         {},
         sets,
         false,
         ""},
        {"start code at the very end",
         VideoCodec::h264,
         cat({kAud, Bytes{0, 0, 1}}),
         sets,
         Kind::empty,
         {},
         sets,
         false,
         ""},
        {"three bytes", VideoCodec::h264, Bytes{0, 0, 1}, std::nullopt, Kind::frame, Bytes{0, 0, 1},
         std::nullopt, false, ""},
        // Annex B units whose first four bytes also read as a length covering the packet: still Annex B.
        {"H.264 slice of 325 bytes behind a three-byte start code", VideoCodec::h264, slice325(), sets,
         Kind::frame, slice325(), sets, false, ""},
        {"H.265 unit of 262 bytes behind a three-byte start code", VideoCodec::h265, unit262(), sets5,
         Kind::frame, unit262(), sets5, false, ""},
        {"H.265 key frame keeps its parameter sets in the payload", VideoCodec::h265,
         cat({kAud5, kVps, kSps5, kPps5, kSei5, kIdr5}), std::nullopt, Kind::frame,
         cat({kVps, kSps5, kPps5, kSei5, kIdr5}), sets5, true, "Found VPS/SPS/PPS in the stream. Size: 26\n"},
        {"H.265 same sets behind a three-byte start code", VideoCodec::h265,
         cat({nal3({0x40, 0x01, 0x0C, 0x01, 0xFF}), kSps5, kPps5, kIdr5}), sets5, Kind::frame,
         cat({nal3({0x40, 0x01, 0x0C, 0x01, 0xFF}), kSps5, kPps5, kIdr5}), sets5, false, ""},
        {"H.265 sets of another size",
         VideoCodec::h265,
         cat({kVps, kSps5Other, kPps5, kIdr5}),
         sets5,
         Kind::size_changed,
         {},
         sets5,
         false,
         "Video size changed from 640x360 to 1280x720"},
        {"H.265 leading SEI alone gives nothing",
         VideoCodec::h265,
         kSei5,
         std::nullopt,
         Kind::empty,
         {},
         std::nullopt,
         false,
         ""},
        {"H.265 slice passes", VideoCodec::h265, kIdr5, sets5, Kind::frame, kIdr5, sets5, false, ""},
        // A payloader's sets in front of the encoder's own: the same configuration, not a new one.
        {"H.264 sets given twice", VideoCodec::h264, cat({kAud, kSps, kPps, kSps, kPps, kIdr}), sets,
         Kind::frame, kIdr, sets, false, ""},
        {"H.264 sets given twice, none stored yet", VideoCodec::h264, cat({kSps, kPps, kSps, kPps, kIdr}),
         std::nullopt, Kind::frame, kIdr, sets, true, "Found SPS/PPS in the stream. Size: 19\n"},
        {"H.265 sets given twice", VideoCodec::h265, cat({kVps, kSps5, kPps5, kVps, kSps5, kPps5, kIdr5}),
         sets5, Kind::frame, cat({kVps, kSps5, kPps5, kVps, kSps5, kPps5, kIdr5}), sets5, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedBytes stream = c.stream_config ? std::make_shared<const Bytes>(*c.stream_config) : nullptr;
        AccessUnitNormaliser normaliser(c.codec, stream, k640, read_size);
        LogLines log;
        const AccessUnit result = normaliser.normalise(c.packet, false, 0x1a2b, log);
        ASSERT_EQ(result.kind, c.kind);
        if (c.kind == Kind::frame) {
            EXPECT_EQ(view_bytes(result.unit), c.unit);
        }
        if (c.kind == Kind::size_changed) {
            EXPECT_EQ(result.new_size, k1280);
        }
        if (c.config) {
            ASSERT_TRUE(normaliser.config());
            EXPECT_EQ(*normaliser.config(), *c.config);
            if (c.kind == Kind::frame) {
                ASSERT_TRUE(result.config);
                EXPECT_EQ(*result.config, *c.config);
            }
        } else {
            EXPECT_FALSE(normaliser.config());
        }
        EXPECT_EQ(result.config_changed, c.config_changed);
        if (*c.notice) {
            EXPECT_TRUE(log.contains(LineKind::notice, c.notice)) << (log.empty() ? "" : log.lines()[0].text);
        } else {
            EXPECT_TRUE(log.empty()) << log.lines()[0].text;
        }
    }
}

TEST(AccessUnit, ReplacedConfigurationIsANewObject) {
    const Bytes sets = cat({kSps, kPps});
    AccessUnitNormaliser normaliser(VideoCodec::h264, std::make_shared<const Bytes>(sets), k640, read_size);
    LogLines log;
    const SharedBytes before = normaliser.config();
    auto first = normaliser.normalise(cat({kSpsSameSize, kPps, kIdr}), false, 0, log);
    EXPECT_NE(first.config.get(), before.get());
    EXPECT_EQ(*before, sets);  // frames already handed over keep theirs
    auto second = normaliser.normalise(cat({kSpsSameSize, kPps, kIdr}), false, 0, log);
    EXPECT_EQ(second.config.get(), first.config.get());
    EXPECT_FALSE(second.config_changed);
}

// Encoders put three-byte start codes before slices (x264 does): the parameter sets end there, so key frames
// that repeat the same sets keep the stored configuration whatever their pictures hold.
TEST(AccessUnit, RepeatedSetsBeforeAThreeByteSliceKeepTheConfiguration) {
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::h265}) {
        const Bytes sets = codec == VideoCodec::h264 ? cat({kSps, kPps}) : cat({kVps, kSps5, kPps5});
        const Bytes idr_a =
            codec == VideoCodec::h264 ? nal3({0x65, 0x88, 0x84, 0x01}) : nal3({0x26, 0x01, 0xAF, 0x01});
        const Bytes idr_b =
            codec == VideoCodec::h264 ? nal3({0x65, 0x88, 0x84, 0x02, 0x03}) : nal3({0x26, 0x01, 0xAF, 0x02});
        const Bytes aud = codec == VideoCodec::h264 ? kAud : kAud5;
        AccessUnitNormaliser normaliser(codec, std::make_shared<const Bytes>(sets), k640, read_size);
        const SharedBytes stored = normaliser.config();
        LogLines log;
        for (const Bytes& idr : {idr_a, idr_b}) {
            auto unit = normaliser.normalise(cat({aud, sets, idr}), false, 0, log);
            EXPECT_EQ(unit.config.get(), stored.get()) << "the picture is not part of the configuration";
            EXPECT_FALSE(unit.config_changed);
        }
    }
}

TEST(AccessUnit, SizeChangeMessageDumpsBothSets) {
    const Bytes sets = cat({kSps, kPps});
    AccessUnitNormaliser normaliser(VideoCodec::h264, std::make_shared<const Bytes>(sets), k640, read_size);
    LogLines log;
    normaliser.normalise(cat({kSpsOther, kPps, kIdr}), false, 0, log);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "Video size changed from 640x360 to 1280x720, extradata changed from '" +
                                       hex_dump(sets.data(), sets.size()) + "' to '" +
                                       hex_dump(cat({kSpsOther, kPps}).data(), 19) + "'\n");
}

TEST(AccessUnit, UnknownStreamSizeIsLearntNotAChange) {
    AccessUnitNormaliser normaliser(VideoCodec::h264, nullptr, PictureSize{}, read_size);
    LogLines log;
    normaliser.normalise(cat({kSps, kPps, kIdr}), false, 0, log);
    EXPECT_EQ(normaliser.stream_size(), k640);
    EXPECT_EQ(normaliser.normalise(cat({kSpsOther, kPps, kIdr}), false, 0, log).kind, Kind::size_changed);
}

TEST(AccessUnit, FoundSetsAreDumpedWhenVerbose) {
    AccessUnitNormaliser normaliser(VideoCodec::h264, nullptr, k640, read_size);
    LogLines log;
    normaliser.normalise(cat({kSps, kPps, kIdr}), true, 0x1a2b, log);
    const Bytes sets = cat({kSps, kPps});
    EXPECT_TRUE(
        log.contains(LineKind::verbose, "[00001a2b] \033[1m\033[32mVideo extradata (found)\033[0m: '" +
                                            hex_dump(sets.data(), sets.size()) + "'\n"));
}

// Whether a stream is length-prefixed is told by its extradata alone.
TEST(AccessUnit, LengthPrefixedStreamsAreToldByTheirExtradata) {
    struct Case {
        const char* name;
        Bytes extradata;
        bool record;
    };
    const std::vector<Case> cases = {
        {"avcC", Bytes{1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00}, true},
        {"hvcC", Bytes{1, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00}, true},
        {"Annex B parameter sets", cat({kSps, kPps}), false},
        {"Annex B behind a three-byte start code", cat({nal3({0x67, 0x42}), kPps}), false},
        {"none", Bytes{}, false},
        {"too short for a record", Bytes{1, 0x42, 0xC0}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_configuration_record(c.extradata), c.record) << c.name;
}

// Cameras that send each parameter set in a packet of its own: nothing is stored until the sets make a whole
// configuration (SPS and PPS; VPS, SPS and PPS for H.265), which is then stored once, in type order.
TEST(AccessUnit, ParameterSetsInSeparatePacketsMakeOneConfiguration) {
    struct Case {
        const char* name;
        VideoCodec codec;
        std::vector<Bytes> packets;
        int stored_at;  // index of the packet that completes the configuration, -1 for never
        Bytes config;
        const char* notice;
    };
    const std::vector<Case> cases = {
        {"SPS, PPS, IDR",
         VideoCodec::h264,
         {kSps, kPps, kIdr},
         1,
         cat({kSps, kPps}),
         "Found SPS/PPS in the stream. Size: 19\n"},
        {"PPS, SPS, IDR",
         VideoCodec::h264,
         {kPps, kSps, kIdr},
         1,
         cat({kSps, kPps}),
         "Found SPS/PPS in the stream. Size: 19\n"},
        {"SPS, then a key frame with its sets",
         VideoCodec::h264,
         {kSps, cat({kSps, kPps, kIdr})},
         1,
         cat({kSps, kPps}),
         "Found SPS/PPS in the stream. Size: 19\n"},
        {"AUD and SPS, then PPS",
         VideoCodec::h264,
         {cat({kAud, kSps}), kPps, kIdr},
         1,
         cat({kSps, kPps}),
         "Found SPS/PPS in the stream. Size: 19\n"},
        {"three-byte start codes",
         VideoCodec::h264,
         {nal3({0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80}), nal3({0x68, 0xCE, 0x3C, 0x80}), kIdr},
         1,
         cat({kSps, kPps}),
         "Found SPS/PPS in the stream. Size: 19\n"},
        {"a repeated SPS replaces the earlier one",
         VideoCodec::h264,
         {kSpsOther, kSps, kPps},
         2,
         cat({kSps, kPps}),
         "Found SPS/PPS in the stream. Size: 19\n"},
        {"SPS and a picture only", VideoCodec::h264, {kSps, kIdr, kSlice}, -1, {}, ""},
        {"VPS, SPS, PPS, IDR",
         VideoCodec::h265,
         {kVps, kSps5, kPps5, kIdr5},
         2,
         cat({kVps, kSps5, kPps5}),
         "Found VPS/SPS/PPS in the stream. Size: 26\n"},
        {"VPS and SPS, then PPS",
         VideoCodec::h265,
         {cat({kVps, kSps5}), kPps5, kIdr5},
         1,
         cat({kVps, kSps5, kPps5}),
         "Found VPS/SPS/PPS in the stream. Size: 26\n"},
        {"SPS and PPS without VPS", VideoCodec::h265, {kSps5, kPps5, kIdr5}, -1, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccessUnitNormaliser normaliser(c.codec, nullptr, k640, read_size);
        for (size_t i = 0; i < c.packets.size(); ++i) {
            SCOPED_TRACE(i);
            LogLines log;
            const AccessUnit result = normaliser.normalise(c.packets[i], false, 0, log);
            const bool stored = c.stored_at >= 0 && i >= static_cast<size_t>(c.stored_at);
            if (!stored) {
                EXPECT_FALSE(normaliser.config());
                EXPECT_FALSE(result.config);
                EXPECT_TRUE(log.empty()) << log.lines()[0].text;
                continue;
            }
            ASSERT_TRUE(normaliser.config());
            EXPECT_EQ(*normaliser.config(), c.config);
            EXPECT_EQ(result.config_changed, i == static_cast<size_t>(c.stored_at));
            if (i == static_cast<size_t>(c.stored_at)) {
                ASSERT_EQ(log.lines().size(), 1u);
                EXPECT_EQ(log.lines()[0].text, c.notice);
            }
            if (result.kind == Kind::frame) {
                ASSERT_TRUE(result.config);
                EXPECT_EQ(*result.config, c.config);
            }
        }
    }
}

TEST(VideoPayload, TimestampUnit) {
    struct Case {
        VideoCodec codec;
        int64_t time;
        const char* text;
        uint8_t header;
    };
    const Case cases[] = {
        {VideoCodec::h264, 1700000000123456, "ZATime: 1700000000.123456", 0x06},
        {VideoCodec::h265, 1700000000123456, "ZATime: 1700000000.123456", 0x4F},
        {VideoCodec::h264, 5, "ZATime: 0.000005", 0x06},
    };
    for (const auto& c : cases) {
        uint8_t out[8 + kMaxTimestampText] = {};
        const size_t n = write_timestamp_unit(c.codec, c.time, out);
        const size_t length = std::string(c.text).size();
        ASSERT_EQ(n, length + 8);
        EXPECT_EQ(Bytes(out, out + 6), (Bytes{0, 0, 0, 1, c.header, 0x05}));
        EXPECT_EQ(out[6], length);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 7), length), c.text);
        EXPECT_EQ(out[7 + length], 0x3B);
    }
    EXPECT_EQ(timestamp_text(1700000000123456).size(), 25u);
    EXPECT_LE(timestamp_text(INT64_MIN).size(), kMaxTimestampText);
    EXPECT_LE(timestamp_text(INT64_MAX).size(), kMaxTimestampText);
}

TEST(VideoPayload, AccessUnitAlwaysFollowsAFourByteStartCode) {
    const int64_t t = 1700000000123456;
    struct Case {
        const char* name;
        Bytes unit;
        Bytes written;
    };
    const std::vector<Case> cases = {
        {"doubled start code", {0, 0, 0, 1, 0, 0, 0, 1, 0x65, 1}, {0, 0, 0, 1, 0x65, 1}},
        {"four then three bytes", {0, 0, 0, 1, 0, 0, 1, 0x65, 1}, {0, 0, 0, 1, 0x65, 1}},
        {"four bytes", {0, 0, 0, 1, 0x65, 1}, {0, 0, 0, 1, 0x65, 1}},
        {"three bytes", {0, 0, 1, 0x65, 1}, {0, 0, 0, 1, 0x65, 1}},
        {"no start code", {0x65, 1}, {0, 0, 0, 1, 0x65, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UnitView unit(c.unit);
        Bytes out(c.unit.size() + kPayloadSlack);
        const size_t n = write_payload(VideoCodec::h264, t, unit, out);
        ASSERT_EQ(n, payload_size(t, unit));
        EXPECT_EQ(Bytes(out.begin() + 33, out.begin() + static_cast<long>(n)), c.written);
        EXPECT_EQ(out[32], 0x3B);
        Bytes tight(n - 1);
        EXPECT_EQ(write_payload(VideoCodec::h264, t, unit, tight), 0u);
    }
}

TEST(VideoPayload, NormalisedKeyFramePayload) {
    AccessUnitNormaliser normaliser(VideoCodec::h264, nullptr, k640, read_size);
    LogLines log;
    const Bytes packet = cat({kAud, kSei, kSps, kPps, kIdr});
    const AccessUnit au = normaliser.normalise(packet, false, 0, log);
    Bytes out(packet.size() + kPayloadSlack);
    const size_t n = write_payload(VideoCodec::h264, 1700000000123456, au.unit, out);
    out.resize(n);
    Bytes expected(out.begin(), out.begin() + 33);
    EXPECT_EQ(out, cat({expected, kIdr}));
}

TEST(VideoPayload, MjpegStartOfFrame) {
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03};
    jpeg.resize(40, 0);
    auto found = find_mjpeg_config(jpeg);
    ASSERT_TRUE(found);
    EXPECT_EQ(Bytes(found->begin(), found->end()),
              (Bytes{0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03}));
    EXPECT_FALSE(find_mjpeg_config(Bytes(16, 0xFF)));
    Bytes late(40, 0);
    late[23] = 0xFF;  // offset 23 = n - 17: the last one searched
    late[24] = 0xC0;
    EXPECT_TRUE(find_mjpeg_config(late));
    Bytes too_late(40, 0);
    too_late[24] = 0xFF;
    too_late[25] = 0xC0;
    EXPECT_FALSE(find_mjpeg_config(too_late));
}

}  // namespace
