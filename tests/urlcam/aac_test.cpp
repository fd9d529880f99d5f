// AAC configuration: ADTS headers, the AudioSpecificConfig they stand for, the channel-count correction of a
// stream's configuration, the ADTS bootstrap and the framing decision.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "aac_config.hpp"

namespace {

using namespace zarn::urlcam;

// An ADTS header: profile (object type - 1), sampling index, channel configuration, frame length.
Bytes adts(int profile, int sampling_index, int channel_config, int frame_length, bool crc = false,
           int id = 0) {
    return {0xFF,
            static_cast<uint8_t>(0xF0 | (id << 3) | (crc ? 0 : 1)),
            static_cast<uint8_t>((profile << 6) | (sampling_index << 2) | (channel_config >> 2)),
            static_cast<uint8_t>(((channel_config & 3) << 6) | ((frame_length >> 11) & 3)),
            static_cast<uint8_t>((frame_length >> 3) & 0xFF),
            static_cast<uint8_t>(((frame_length & 7) << 5) | 0x1F),
            0xFC};
}

TEST(Adts, HeaderFields) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool valid;
        int rate, channels, object_type, frame_length, header_size;
    };
    Bytes layer1 = adts(1, 3, 2, 300);
    layer1[1] |= 0x02;
    const std::vector<Case> cases = {
        {"LC 48 kHz stereo", adts(1, 3, 2, 300), true, 48000, 2, 2, 300, 7},
        {"LC 44.1 kHz mono, MPEG-2", adts(1, 4, 1, 100, false, 1), true, 44100, 1, 2, 100, 7},
        {"with CRC", adts(1, 11, 1, 100, true), true, 8000, 1, 2, 100, 9},
        {"channel configuration 7 is eight channels", adts(1, 3, 7, 300), true, 48000, 8, 2, 300, 7},
        {"largest frame", adts(1, 3, 2, 8191), true, 48000, 2, 2, 8191, 7},
        {"no sync word", Bytes{0xFF, 0xE1, 0x50, 0x80, 0x25, 0x9F, 0xFC}, false, 0, 0, 0, 0, 0},
        {"layer not 0", layer1, false, 0, 0, 0, 0, 0},
        {"reserved sampling index", adts(1, 13, 2, 300), false, 0, 0, 0, 0, 0},
        {"frame shorter than its header", adts(1, 3, 2, 6), false, 0, 0, 0, 0, 0},
        {"CRC header longer than the frame", adts(1, 3, 2, 8, true), false, 0, 0, 0, 0, 0},
        {"six bytes", Bytes{0xFF, 0xF1, 0x50, 0x80, 0x25, 0x9F}, false, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto h = parse_adts(c.bytes);
        ASSERT_EQ(h.has_value(), c.valid);
        if (!h) continue;
        EXPECT_EQ(h->sample_rate(), c.rate);
        EXPECT_EQ(h->channels(), c.channels);
        EXPECT_EQ(h->object_type(), c.object_type);
        EXPECT_EQ(h->frame_length, c.frame_length);
        EXPECT_EQ(h->header_size(), c.header_size);
    }
}

TEST(Adts, AudioSpecificConfigFromHeader) {
    EXPECT_EQ(audio_specific_config(*parse_adts(adts(1, 3, 2, 300))), (Bytes{0x11, 0x90}));
    EXPECT_EQ(audio_specific_config(*parse_adts(adts(1, 4, 1, 300))), (Bytes{0x12, 0x08}));
    EXPECT_EQ(audio_specific_config(*parse_adts(adts(0, 11, 1, 300))), (Bytes{0x0D, 0x88}));
    const auto fields = read_asc(Bytes{0x11, 0x90});
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->object_type, 2);
    EXPECT_EQ(fields->sampling_index, 3);
    EXPECT_EQ(fields->channel_config, 2);
    EXPECT_FALSE(read_asc(Bytes{0x11}));
}

TEST(Adts, Bootstrap) {
    struct Case {
        const char* name;
        Bytes packet;
        bool ok;
        const char* error;
        Bytes config;
        int rate, channels;
    };
    Bytes with_payload = adts(1, 3, 1, 20);
    with_payload.resize(20, 0x21);
    const std::vector<Case> cases = {
        {"mono", with_payload, true, "", {0x11, 0x88}, 48000, 1},
        {"stereo", adts(1, 4, 2, 300), true, "", {0x12, 0x10}, 44100, 2},
        {"six channels end the loop", adts(1, 3, 6, 300), false, "Unsupported channels: 6\n", {}, 0, 0},
        {"configuration 7 is eight channels",
         adts(1, 3, 7, 300),
         false,
         "Unsupported channels: 8\n",
         {},
         0,
         0},
        {"channels from a PCE", adts(1, 3, 0, 300), false, "Unsupported channels: 0\n", {}, 0, 0},
        {"raw AAC, no header: silently",
         Bytes{0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C, 0x00},
         false,
         "",
         {},
         0,
         0},
        {"empty packet", Bytes{}, false, "", {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        const auto result = adts_bootstrap(c.packet, log);
        ASSERT_EQ(result.has_value(), c.ok);
        if (*c.error) {
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].kind, LineKind::error);
            EXPECT_EQ(log.lines()[0].text, c.error);
        } else {
            EXPECT_TRUE(log.empty());
        }
        if (!result) continue;
        EXPECT_EQ(result->config.size, 2u);
        EXPECT_GE(result->config.bytes.size(), 8u);
        EXPECT_EQ(Bytes(result->config.bytes.begin(), result->config.bytes.begin() + 2), c.config);
        EXPECT_EQ(result->sample_rate, c.rate);
        EXPECT_EQ(result->channels, c.channels);
    }
}

TEST(Adts, StreamConfigurationChannelCheck) {
    struct Case {
        const char* name;
        Bytes config;
        int stream_channels;
        Bytes stored;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"matching", {0x11, 0x90}, 2, {0x11, 0x90}, ""},
        {"matching, longer config kept whole",
         {0x13, 0x10, 0x56, 0xE5, 0x00},
         2,
         {0x13, 0x10, 0x56, 0xE5, 0x00},
         ""},
        {"stereo config on a mono stream",
         {0x12, 0x10},
         1,
         {0x12, 0x08},
         "Wrong audio specific config. Expected 1 channels, but got 2\n"},
        {"the sampling index bit of the second byte stays",
         {0x11, 0x90},
         1,
         {0x11, 0x88},
         "Wrong audio specific config. Expected 1 channels, but got 2\n"},
        {"longer config shrinks to two bytes",
         {0x13, 0x10, 0x56, 0xE5, 0x00},
         1,
         {0x13, 0x08},
         "Wrong audio specific config. Expected 1 channels, but got 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        const auto stored = checked_asc(c.config, c.stream_channels, log);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->size, c.stored.size());
        EXPECT_GE(stored->bytes.size(), 8u);
        EXPECT_EQ(Bytes(stored->bytes.begin(), stored->bytes.begin() + static_cast<long>(stored->size)),
                  c.stored);
        if (*c.warning) {
            EXPECT_TRUE(log.contains(LineKind::warning, c.warning));
        } else {
            EXPECT_TRUE(log.empty());
        }
    }
    LogLines log;
    EXPECT_FALSE(checked_asc(Bytes{0x12}, 2, log));
}

// The set-up lines of the audio stream: the DEBUG line always, the extradata line whenever the stream has
// extradata and the device is verbose.
TEST(Adts, AudioStreamSetUpLines) {
    const Bytes config = {0x11, 0x88};
    struct Case {
        const char* name;
        Bytes extradata;
        bool verbose;
        const char* debug;
        bool extradata_line;
    };
    const std::vector<Case> cases = {
        {"extradata, verbose", config, true, "Audio stream: 48000/1/aac, time base:1/48000, extradata: 2\n",
         true},
        {"extradata, quiet", config, false, "Audio stream: 48000/1/aac, time base:1/48000, extradata: 2\n",
         false},
        {"none, verbose", {}, true, "Audio stream: 48000/1/aac, time base:1/48000, extradata: 0\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        log_audio_stream({48000, 1, "aac", 1, 48000, c.extradata}, c.verbose, 0x1a2b, log);
        ASSERT_EQ(log.lines().size(), c.extradata_line ? 2u : 1u);
        EXPECT_EQ(log.lines()[0].kind, LineKind::debug);
        EXPECT_EQ(log.lines()[0].debug_level, 4);
        EXPECT_EQ(log.lines()[0].text, c.debug);
        if (c.extradata_line) {
            EXPECT_EQ(log.lines()[1].kind, LineKind::verbose);
            EXPECT_EQ(log.lines()[1].text,
                      "[00001a2b] \033[1m\033[35mAudio extradata\033[0m: '11 88 '. Object type: 2. Sampling "
                      "index: 3. Chan config index: 1\n");
        }
    }
}

TEST(Adts, Framing) {
    LogLines log;
    EXPECT_EQ(adts_framing(adts(1, 3, 2, 300), log), AdtsFraming::as_is);
    EXPECT_EQ(adts_framing(Bytes(kMaxAdtsPayload, 0x21), log), AdtsFraming::add_header);
    EXPECT_EQ(adts_framing(Bytes{0xFF}, log), AdtsFraming::add_header);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(kMaxAdtsPayload, 8184u);
    EXPECT_EQ(adts_framing(Bytes(kMaxAdtsPayload + 1, 0x21), log), AdtsFraming::too_large);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].kind, LineKind::error);
    EXPECT_EQ(log.lines()[0].text,
              "AAC frame of 8185 bytes is too large for an ADTS header (at most 8184), dropped\n");
}

}  // namespace
