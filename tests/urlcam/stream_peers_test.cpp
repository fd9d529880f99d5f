// The stream peers themselves: each one comes up and ffprobe finds the codecs it is meant to carry; a peer
// that cannot start fails loudly.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "stream_peers.hpp"

namespace {

using namespace urlcam_test;

TEST(StreamPeers, RtspServerMounts) {
    RtspServer server;
    struct Case {
        std::string mount;
        std::vector<std::string> options;
        StreamSet streams;
    };
    const std::vector<Case> cases = {
        {"/h264aac", {"-rtsp_transport", "tcp"}, {"video:h264", "audio:aac"}},
        {"/h264", {"-rtsp_transport", "tcp"}, {"video:h264"}},
        {"/h265", {"-rtsp_transport", "tcp"}, {"video:hevc"}},
        {"/mjpeg", {"-rtsp_transport", "tcp"}, {"video:mjpeg"}},
        {"/g711", {}, {"video:h264", "audio:pcm_mulaw"}},  // RTP over UDP
        {"/longgop", {"-rtsp_transport", "tcp"}, {"video:h264", "audio:aac"}},
        {"/klvts", {"-rtsp_transport", "tcp"}, {"video:h264", "data:klv"}},
        {"/mutedaudio",
         {"-rtsp_transport", "tcp"},
         {"video:h264", "audio:pcm_mulaw"}},  // announced, never sent
        {"/aacgaps", {"-rtsp_transport", "tcp"}, {"video:h264", "audio:aac"}},
    };
    // All at once: each client gets its own pipeline.
    std::vector<std::unique_ptr<StreamProbe>> probes;
    for (const auto& c : cases)
        probes.push_back(std::make_unique<StreamProbe>(server.url(c.mount), c.options));
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(probes[i]->result(), cases[i].streams) << cases[i].mount;
    }
    EXPECT_TRUE(server.process().running());
    EXPECT_EQ(server.process().stop(), 0);  // SIGTERM ends it cleanly
}

TEST(StreamPeers, RtspServerOnABusyPortFails) {
    RtspServer first;
    EXPECT_THROW(RtspServer second(first.port()), std::runtime_error);
}

TEST(StreamPeers, FfmpegHttpServers) {
    struct Case {
        const char* name;
        FfmpegHttpServer::Format format;
        bool tls;
        StreamSet streams;
    };
    const Case cases[] = {
        {"http mpeg-ts", FfmpegHttpServer::Format::mpegts, false, {"video:h264", "audio:aac"}},
        {"https mpeg-ts", FfmpegHttpServer::Format::mpegts, true, {"video:h264", "audio:aac"}},
        {"http mjpeg", FfmpegHttpServer::Format::mjpeg, false, {"video:mjpeg"}},
    };
    // One server per client; all three side by side.
    std::vector<std::unique_ptr<FfmpegHttpServer>> servers;
    std::vector<std::unique_ptr<StreamProbe>> probes;
    for (const auto& c : cases) {
        servers.push_back(std::make_unique<FfmpegHttpServer>(c.format, c.tls));
        std::vector<std::string> options;
        if (c.tls) options = {"-tls_verify", "0"};
        probes.push_back(std::make_unique<StreamProbe>(servers.back()->url(), options));
    }
    for (size_t i = 0; i < probes.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(probes[i]->result(), cases[i].streams);
        EXPECT_EQ(servers[i]->url().rfind(cases[i].tls ? "https://127.0.0.1:" : "http://127.0.0.1:", 0), 0u);
    }
}

TEST(StreamPeers, FfmpegHttpServerOnABusyPortFails) {
    FfmpegHttpServer first(FfmpegHttpServer::Format::mjpeg, false);
    const int port = std::stoi(first.url().substr(first.url().rfind(':') + 1));
    EXPECT_THROW(FfmpegHttpServer second(FfmpegHttpServer::Format::mjpeg, false, port), std::runtime_error);
}

// The receiver listens first, then the sender starts.
StreamSet receive(const std::string& scheme, int port,
                  const std::function<std::unique_ptr<void, void (*)(void*)>()>& start) {
    StreamProbe probe(scheme + "://127.0.0.1:" + std::to_string(port) + "?timeout=8000000");
    wait_ready(probe.process(), [&probe, port] { return port_listening(probe.process().pid(), port, true); });
    auto sender = start();
    return probe.result();
}

template <typename Peer, typename... Args>
std::function<std::unique_ptr<void, void (*)(void*)>()> starting(Args... args) {
    return [=] {
        return std::unique_ptr<void, void (*)(void*)>(new Peer(args...),
                                                      [](void* p) { delete static_cast<Peer*>(p); });
    };
}

TEST(StreamPeers, UdpAndRtpSenders) {
    const int udp = free_port(true);
    EXPECT_EQ(receive("udp", udp, starting<FfmpegSender>(FfmpegSender::Transport::udp, udp)),
              (StreamSet{"video:h264", "audio:aac"}));
    const int rtp = free_port(true);
    EXPECT_EQ(receive("rtp", rtp, starting<FfmpegSender>(FfmpegSender::Transport::rtp, rtp)),
              (StreamSet{"video:h264", "audio:aac"}));
}

TEST(StreamPeers, KlvReplayOverUdp) {
    const int port = free_port(true);
    EXPECT_EQ(receive("udp", port, starting<KlvUdpReplay>(port)), (StreamSet{"video:h264", "data:klv"}));
}

}  // namespace
