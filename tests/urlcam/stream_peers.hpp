// Real stream peers for the URL camera's tests: the GStreamer RTSP server of sim/streams, ffmpeg serving
// HTTP/HTTPS MPEG-TS and MJPEG, ffmpeg sending MPEG-TS over UDP and RTP, and GStreamer replaying a KLV
// recording over UDP with its time stamps. Each peer is a child process, found by its pid and stopped when
// the object goes; a peer that does not come up throws, which fails the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace urlcam_test {

using namespace std::chrono_literals;

std::string source_path(const std::string& relative);
std::string fixture_path(const std::string& relative);

// A port nobody listens on right now (bound to port 0 and released): only for peers that cannot bind port 0
// themselves (ffmpeg's HTTP and RTP servers), since another process may take it before the peer does.
int free_port(bool udp = false);
// The port of the first listening (TCP) or bound (UDP) socket of process `pid`, as `ss` lists it: how a test
// learns the port a receiver told to bind port 0 got.
std::optional<int> bound_port(pid_t pid, bool udp = false);
// True when `ss` lists a listening socket on the port (TCP) or a bound one (UDP) that belongs to process
// `pid`: another process on the same port does not count.
bool port_listening(pid_t pid, int port, bool udp = false);

// A child process with standard output and error in files of a private folder.
class PeerProcess {
  public:
    PeerProcess(std::vector<std::string> argv, std::string name);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    const std::string& name() const noexcept { return name_; }
    bool running();
    // Exit code (128 + signal when killed), or none while it runs at the deadline.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL after 3 s; returns the exit status as wait() does.
    std::optional<int> stop();
    std::string out() const;
    std::string err() const;

  private:
    std::string name_;
    std::string dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Waits until `ready` holds; throws (with the peer's error output) when the peer ends first or time runs out.
void wait_ready(PeerProcess& peer, const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s);

// sim/streams/rtsp_server.py on a free port. Mounts: /h264aac /h264 /h265 /mjpeg /g711 /longgop /klvts.
class RtspServer {
  public:
    RtspServer();
    // Serves on a given port (the harness's own tests use a busy one).
    explicit RtspServer(int port);
    int port() const noexcept { return port_; }
    std::string url(const std::string& mount) const;
    PeerProcess& process() noexcept { return process_; }

  private:
    PeerProcess process_;
    int port_ = 0;
};

// ffmpeg serving one client over HTTP or HTTPS (-listen 1): a test pattern as MPEG-TS (H.264 + AAC) or as
// MJPEG (multipart). One server per test: it ends when its client leaves.
class FfmpegHttpServer {
  public:
    enum class Format { mpegts, mjpeg };
    FfmpegHttpServer(Format format, bool tls, int port = 0);
    const std::string& url() const noexcept { return url_; }
    PeerProcess& process() noexcept { return process_; }

  private:
    static std::vector<std::string> command(Format format, bool tls, int port, std::string& url);
    std::string url_;
    PeerProcess process_;
};

// ffmpeg sending a test pattern (H.264 + AAC) as MPEG-TS to 127.0.0.1:port over plain UDP or RTP. The
// receiver listens; start it first.
class FfmpegSender {
  public:
    enum class Transport { udp, rtp };
    FfmpegSender(Transport transport, int port);
    PeerProcess& process() noexcept { return process_; }

  private:
    PeerProcess process_;
};

// GStreamer replaying tests/fixtures/klv/h264_klv.ts (looped) to 127.0.0.1:port over UDP, paced by the
// recording's own time stamps.
class KlvUdpReplay {
  public:
    explicit KlvUdpReplay(int port);
    PeerProcess& process() noexcept { return process_; }

  private:
    PeerProcess process_;
};

// "type:codec" of each stream ffprobe finds at the URL ("video:h264", "audio:aac", "data:klv").
using StreamSet = std::set<std::string>;

// ffprobe running as a child; `result` waits for it.
class StreamProbe {
  public:
    StreamProbe(const std::string& url, std::vector<std::string> options = {});
    // Throws when ffprobe fails or runs out of time.
    StreamSet result(std::chrono::milliseconds limit = 20s);
    PeerProcess& process() noexcept { return process_; }

  private:
    PeerProcess process_;
};

}  // namespace urlcam_test
