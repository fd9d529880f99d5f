// The stream peers themselves: each one comes up and ffprobe finds the codecs it is meant to carry; a peer
// that cannot start fails loudly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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

// A TCP listener on a loopback port: another process that took the port first.
class PortTaker {
  public:
    explicit PortTaker(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 1) != 0)
            throw std::runtime_error("cannot take port " + std::to_string(port));
    }
    ~PortTaker() {
        if (fd_ >= 0) ::close(fd_);
    }
    PortTaker(const PortTaker&) = delete;
    PortTaker& operator=(const PortTaker&) = delete;

  private:
    int fd_;
};

TEST(StreamPeers, APeerWhosePortIsTakenBeforeItStartsStartsAgainOnAnother) {
    zarn::test::TempDir dir;
    std::vector<int> tried;
    std::unique_ptr<PortTaker> taker;
    int port = 0;
    const auto server = start_on_free_port(
        [&](int free) {
            tried.push_back(free);
            if (tried.size() == 1) taker = std::make_unique<PortTaker>(free);
            // The shell gives way to ffmpeg (exec): the process the test holds is the server.
            return std::vector<std::string>{
                "/bin/sh", "-c",
                "exec /usr/bin/ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc2=size=320x240:rate=25 "
                "-c:v mjpeg -f mpjpeg -listen 1 http://127.0.0.1:" +
                    std::to_string(free) + "/live.mjpg"};
        },
        [](Process& peer, int free) { return port_listening(peer.pid(), free); }, false, dir.path(), port);
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_EQ(port, tried[1]);
    EXPECT_NE(port, tried[0]);
    EXPECT_TRUE(port_listening(server->pid(), port));
}

// The receiver listens first (on a free port), then the sender starts.
using Starter = std::function<std::unique_ptr<void, void (*)(void*)>(int port)>;
StreamSet receive(const std::string& scheme, const Starter& start) {
    const auto probe = StreamProbe::receiver(scheme);
    auto sender = start(probe->port());
    return probe->result();
}

// A sender to the port, made with the other arguments first.
template <typename Peer, typename... Args>
Starter starting(Args... args) {
    return [=](int port) {
        return std::unique_ptr<void, void (*)(void*)>(new Peer(args..., port),
                                                      [](void* p) { delete static_cast<Peer*>(p); });
    };
}

TEST(StreamPeers, UdpAndRtpSenders) {
    EXPECT_EQ(receive("udp", starting<FfmpegSender>(FfmpegSender::Transport::udp)),
              (StreamSet{"video:h264", "audio:aac"}));
    EXPECT_EQ(receive("rtp", starting<FfmpegSender>(FfmpegSender::Transport::rtp)),
              (StreamSet{"video:h264", "audio:aac"}));
}

TEST(StreamPeers, KlvReplayOverUdp) {
    EXPECT_EQ(receive("udp", starting<KlvUdpReplay>()), (StreamSet{"video:h264", "data:klv"}));
}

}  // namespace
