// Attribute checks before opening: URL schemes, the display URL, transport, media and RTP-time choices, the
// FFmpeg option list in order, and the interrupt callback's answer.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "url_config.hpp"

namespace {

using namespace zarn::urlcam;

struct Attrs {
    std::map<std::string, std::string> values;
    AttributeLookup lookup() const {
        return [this](const char* name) -> const char* {
            auto it = values.find(name);
            return it == values.end() ? nullptr : it->second.c_str();
        };
    }
};

TEST(UrlConfig, DisplayUrl) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"rtsp://admin:secret@10.0.0.5:554/stream1", "rtsp://XXXXXXXXXXXX@10.0.0.5:554/stream1"},
        {"rtsp://a@10.0.0.5/", "rtsp://a@10.0.0.5/"},
        {"rtsp://ab@10.0.0.5/", "rtsp://XX@10.0.0.5/"},
        {"rtsp://10.0.0.5/stream", "rtsp://10.0.0.5/stream"},
        {"http://user:p@ss@cam/live.ts", "http://XXXXXXXXX@cam/live.ts"},
        {"rtsp://cam/path@x", "rtsp://XXXXXXXX@x"},
        {"udp://@239.0.0.1:1234", "udp://@239.0.0.1:1234"},
        {"rtsp:user:pw@cam", "rtsp:user:pw@cam"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_url(c.url), c.shown) << c.url;
        EXPECT_EQ(display_url(c.url).size(), std::string(c.url).size());
    }
}

TEST(UrlConfig, Schemes) {
    EXPECT_EQ(url_scheme("rtsp://cam/"), UrlScheme::rtsp);
    EXPECT_EQ(url_scheme("rtsps://cam/"), UrlScheme::rtsp);
    EXPECT_EQ(url_scheme("https://cam/live.ts"), UrlScheme::http);
    EXPECT_EQ(url_scheme("udp://127.0.0.1:5000"), UrlScheme::udp);
    EXPECT_EQ(url_scheme("rtp://127.0.0.1:5000"), UrlScheme::rtp);
    EXPECT_FALSE(url_scheme("ftp://cam/"));
    EXPECT_FALSE(url_scheme("RTSP://cam/"));
    EXPECT_FALSE(url_scheme("rts"));
}

TEST(UrlConfig, RefusedConfigurations) {
    struct Case {
        const char* name;
        Attrs attrs;
        bool rtsp_supported;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no URL", {{{"AUDIO", "on"}}}, true, "DEVURL|PROBEURL does not exist in the config\n"},
        {"ftp", {{{"DEVURL", "ftp://cam/x"}}}, true, "Protocol is not supported for this platform\n"},
        {"no rtsp input", {{{"DEVURL", "rtsp://cam/x"}}}, false, "RTSP is not supported for this platform\n"},
    };
    for (const auto& c : cases) {
        LogLines log;
        EXPECT_FALSE(read_open_config(c.attrs.lookup(), nullptr, c.rtsp_supported, log)) << c.name;
        ASSERT_EQ(log.lines().size(), 1u) << c.name;
        EXPECT_EQ(log.lines()[0].kind, LineKind::error);
        EXPECT_EQ(log.lines()[0].text, c.error);
    }
}

TEST(UrlConfig, Choices) {
    struct Case {
        const char* name;
        Attrs attrs;
        const char* force_audio;
        const char* transport;
        bool audio, follow_rtp_time, probe;
        const char* media_types_line;  // "" when none is logged
    };
    const char* cam = "rtsp://u:p@cam/x";
    const std::vector<Case> cases = {
        {"defaults", {{{"DEVURL", cam}}}, nullptr, "udp", false, true, false, "Allowed media types: video\n"},
        {"RTP_OVER_TCP OFF",
         {{{"DEVURL", cam}, {"RTP_OVER_TCP", "OFF"}}},
         nullptr,
         "udp",
         false,
         true,
         false,
         "Allowed media types: video\n"},
        {"RTP_OVER_TCP yes",
         {{{"DEVURL", cam}, {"RTP_OVER_TCP", "yes"}}},
         nullptr,
         "tcp",
         false,
         true,
         false,
         "Allowed media types: video\n"},
        {"AUDIO On",
         {{{"DEVURL", cam}, {"AUDIO", "On"}}},
         nullptr,
         "udp",
         true,
         true,
         false,
         "Allowed media types: video+audio\n"},
        {"AUDIO yes is not on",
         {{{"DEVURL", cam}, {"AUDIO", "yes"}}},
         nullptr,
         "udp",
         false,
         true,
         false,
         "Allowed media types: video\n"},
        {"forced audio, empty value",
         {{{"DEVURL", cam}}},
         "",
         "udp",
         true,
         true,
         false,
         "Allowed media types: video+audio\n"},
        {"RTP_TIME ON",
         {{{"DEVURL", cam}, {"RTP_TIME", "ON"}}},
         nullptr,
         "udp",
         false,
         true,
         false,
         "Allowed media types: video\n"},
        {"RTP_TIME no",
         {{{"DEVURL", cam}, {"RTP_TIME", "no"}}},
         nullptr,
         "udp",
         false,
         false,
         false,
         "Allowed media types: video\n"},
        {"PROBEURL allows audio", {{{"PROBEURL", cam}}}, nullptr, "udp", true, true, true, ""},
        {"DEVURL wins over PROBEURL",
         {{{"DEVURL", cam}, {"PROBEURL", "ftp://x"}}},
         nullptr,
         "udp",
         false,
         true,
         false,
         "Allowed media types: video\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        const auto config = read_open_config(c.attrs.lookup(), c.force_audio, true, log);
        ASSERT_TRUE(config);
        EXPECT_STREQ(config->transport, c.transport);
        EXPECT_EQ(config->audio_enabled, c.audio);
        EXPECT_EQ(config->follow_rtp_time, c.follow_rtp_time);
        EXPECT_EQ(config->probe_url, c.probe);
        EXPECT_TRUE(config->is_rtsp);
        EXPECT_EQ(config->url, cam);
        EXPECT_EQ(config->display_url, "rtsp://XXX@cam/x");
        if (*c.media_types_line) {
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].kind, LineKind::debug);
            EXPECT_EQ(log.lines()[0].debug_level, 4);
            EXPECT_EQ(log.lines()[0].text, c.media_types_line);
        } else {
            EXPECT_TRUE(log.empty());
        }
    }
}

TEST(UrlConfig, FfmpegOptionsInOrder) {
    struct Case {
        const char* name;
        Attrs attrs;
        std::vector<std::string> options;  // "key=value"
    };
    const std::vector<Case> cases = {
        {"rtsp camera",
         {{{"DEVURL", "rtsp://cam/x"}, {"RTP_OVER_TCP", "on"}}},
         {"allowed_media_types=video", "user_agent=Corvane Brill v1.2.3", "timeout=4000000",
          "rtsp_transport=tcp", "reorder_queue_size=300", "buffer_size=300000"}},
        {"rtsp probe",
         {{{"PROBEURL", "rtsp://cam/x"}, {"RTP_OVER_TCP", "on"}}},
         {"user_agent=Corvane Brill v1.2.3", "timeout=4000000", "allowed_media_types=video+audio",
          "rtsp_transport=tcp"}},
        {"udp camera with audio",
         {{{"DEVURL", "udp://127.0.0.1:5000"}, {"AUDIO", "on"}}},
         {"allowed_media_types=video+audio", "user_agent=Corvane Brill v1.2.3", "timeout=4000000",
          "fifo_size=65536", "pkt_size=1500"}},
        {"http camera",
         {{{"DEVURL", "https://cam/live.ts"}}},
         {"allowed_media_types=video", "user_agent=Corvane Brill v1.2.3", "timeout=4000000"}},
        {"rtp probe",
         {{{"PROBEURL", "rtp://127.0.0.1:5000"}}},
         {"user_agent=Corvane Brill v1.2.3", "timeout=4000000", "allowed_media_types=video+audio"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        const auto config = read_open_config(c.attrs.lookup(), nullptr, true, log);
        ASSERT_TRUE(config);
        std::vector<std::string> got;
        for (const auto& o : ffmpeg_options(*config, "1.2.3")) {
            got.push_back(o.key + "=" + (o.is_number ? std::to_string(o.number) : o.text));
            EXPECT_EQ(std::string(o.failure_format), "Failed to set: " + o.key + ": %s (%d)\n");
        }
        EXPECT_EQ(got, c.options);
    }
}

TEST(UrlConfig, TransportLineBeforeTheCameraTransportOption) {
    Attrs attrs{{{"DEVURL", "rtsp://cam/x"}}};
    LogLines log;
    const auto options = ffmpeg_options(*read_open_config(attrs.lookup(), nullptr, true, log), "1");
    for (const auto& o : options) {
        EXPECT_EQ(o.debug_before, o.key == "rtsp_transport" ? "RTP Transport: udp\n" : "") << o.key;
    }
    Attrs probe{{{"PROBEURL", "rtsp://cam/x"}}};
    for (const auto& o : ffmpeg_options(*read_open_config(probe.lookup(), nullptr, true, log), "1")) {
        EXPECT_TRUE(o.debug_before.empty());
    }
}

TEST(UrlConfig, UserAgentFitsIn128Bytes) {
    Attrs attrs{{{"DEVURL", "http://cam/x"}}};
    LogLines log;
    const auto options =
        ffmpeg_options(*read_open_config(attrs.lookup(), nullptr, true, log), std::string(300, '9').c_str());
    EXPECT_EQ(options[1].text.size(), 127u);
}

TEST(UrlConfig, InterruptDecision) {
    LogLines log;
    EXPECT_EQ(interrupt_decision(true, 0, 100, "rtsp://cam", log), Interrupt::stop);
    EXPECT_TRUE(log.contains(LineKind::debug, "Interrupt blocking operations\n"));
    log.clear();
    EXPECT_EQ(interrupt_decision(false, 0, 100, "rtsp://cam", log), Interrupt::go_on);
    EXPECT_EQ(interrupt_decision(false, 91, 100, "rtsp://cam", log), Interrupt::go_on);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(interrupt_decision(false, 90, 100, "rtsp://XX@cam", log), Interrupt::probe_timeout);
    EXPECT_TRUE(log.contains(LineKind::warning, "Stream timed out: rtsp://XX@cam\n"));
    // A limit the host set.
    log.clear();
    EXPECT_EQ(interrupt_decision(false, 98, 100, "rtsp://cam", log, 3), Interrupt::go_on);
    EXPECT_EQ(interrupt_decision(false, 97, 100, "rtsp://cam", log, 3), Interrupt::probe_timeout);
}

// The time limits: 30 s for key frames and 10 s for a probe unless a host variable gives whole seconds.
TEST(UrlConfig, TimeLimitsFromHostVariables) {
    EXPECT_EQ(kDefaultKeyFrameLimitS, 30);
    EXPECT_EQ(kDefaultProbeLimitS, 10);
    EXPECT_STREQ(kKeyFrameLimitVariable, "urlcam_key_frame_timeout");
    EXPECT_STREQ(kProbeLimitVariable, "urlcam_probe_timeout");
    const struct {
        const char* text;
        int64_t limit;
    } cases[] = {
        {nullptr, 30}, {"", 30},    {"5", 5},    {"120", 120}, {"0", 30},
        {"-3", 30},    {"abc", 30}, {"12x", 30}, {" 7", 30},
    };
    for (const auto& c : cases)
        EXPECT_EQ(limit_seconds(c.text, 30), c.limit) << (c.text ? c.text : "(unset)");
}

}  // namespace
