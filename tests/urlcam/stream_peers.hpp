// Real stream peers for the URL camera's tests: the GStreamer RTSP server of sim/streams, ffmpeg serving
// HTTP/HTTPS MPEG-TS and MJPEG, ffmpeg sending MPEG-TS over UDP and RTP, and GStreamer replaying a KLV
// recording over UDP with its time stamps. Each peer is a child process (its output in a private folder),
// found by its pid and stopped when the object goes; a peer that does not come up throws, which fails the
// test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace urlcam_test {

using namespace std::chrono_literals;

using zarn::test::fixture_path;
using zarn::test::Process;
using zarn::test::source_path;

// A port nobody listens on right now (bound to port 0 and released): only for peers that cannot bind port 0
// themselves (ffmpeg's HTTP and RTP servers), since another process may take it before the peer does; they
// start through start_on_free_port, which tries again then.
int free_port(bool udp = false);
// The port of the first listening (TCP) or bound (UDP) socket of process `pid`, as `ss` lists it: how a test
// learns the port a receiver told to bind port 0 got.
std::optional<int> bound_port(pid_t pid, bool udp = false);
// True when `ss` lists a listening socket on the port (TCP) or a bound one (UDP) that belongs to process
// `pid`: another process on the same port does not count.
bool port_listening(pid_t pid, int port, bool udp = false);

// Waits until `ready` holds; throws (with the peer's error output) when the peer ends first or time runs out.
void wait_ready(Process& peer, const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s);

// A peer that must be told its port, started on one free a moment before, with its output files in
// `out_dir`. Another process may take the port in between: the peer then ends with "Address already in use"
// and starts again on another free port, a few times at most. Returns once `ready(process, port)` holds, with
// `port` set; throws when the peer ends for another reason. With `port` given (not 0) there is one try: the
// harness's own tests use a busy one.
using PeerCommand = std::function<std::vector<std::string>(int port)>;
using PeerReady = std::function<bool(Process&, int port)>;
std::unique_ptr<Process> start_on_free_port(const PeerCommand& command, const PeerReady& ready, bool udp,
                                            const std::string& out_dir, int& port);

// sim/streams/rtsp_server.py on a free port. Mounts: /h264aac /h264 /h265 /mjpeg /g711 /longgop /klvts.
class RtspServer {
  public:
    RtspServer();
    // Serves on a given port (the harness's own tests use a busy one).
    explicit RtspServer(int port);
    int port() const noexcept { return port_; }
    std::string url(const std::string& mount) const;
    Process& process() noexcept { return process_; }

  private:
    zarn::test::TempDir dir_;
    Process process_;
    int port_ = 0;
};

// ffmpeg serving one client over HTTP or HTTPS (-listen 1): a test pattern as MPEG-TS (H.264 + AAC) or as
// MJPEG (multipart). One server per test: it ends when its client leaves.
class FfmpegHttpServer {
  public:
    enum class Format { mpegts, mjpeg };
    FfmpegHttpServer(Format format, bool tls, int port = 0);
    const std::string& url() const noexcept { return url_; }
    Process& process() noexcept { return *process_; }

  private:
    static std::string url_of(Format format, bool tls, int port);
    zarn::test::TempDir dir_;
    int port_;
    std::unique_ptr<Process> process_;
    std::string url_;
};

// ffmpeg sending a test pattern (H.264 + AAC) as MPEG-TS to 127.0.0.1:port over plain UDP or RTP. The
// receiver listens; start it first.
class FfmpegSender {
  public:
    enum class Transport { udp, rtp };
    FfmpegSender(Transport transport, int port);
    Process& process() noexcept { return process_; }

  private:
    zarn::test::TempDir dir_;
    Process process_;
};

// GStreamer replaying tests/fixtures/klv/h264_klv.ts (looped) to 127.0.0.1:port over UDP, paced by the
// recording's own time stamps.
class KlvUdpReplay {
  public:
    explicit KlvUdpReplay(int port);
    Process& process() noexcept { return process_; }

  private:
    zarn::test::TempDir dir_;
    Process process_;
};

// "type:codec" of each stream ffprobe finds at the URL ("video:h264", "audio:aac", "data:klv").
using StreamSet = std::set<std::string>;

// ffprobe running as a child; `result` waits for it.
class StreamProbe {
  public:
    StreamProbe(const std::string& url, std::vector<std::string> options = {});
    // A receiver of a "udp" or "rtp" stream sent to 127.0.0.1: listening on a free port when this returns.
    static std::unique_ptr<StreamProbe> receiver(const std::string& scheme);
    // Throws when ffprobe fails or runs out of time.
    StreamSet result(std::chrono::milliseconds limit = 20s);
    Process& process() noexcept { return *process_; }
    // The port a receiver listens on.
    int port() const noexcept { return port_; }

  private:
    StreamProbe() = default;
    zarn::test::TempDir dir_;
    std::unique_ptr<Process> process_;
    int port_ = 0;
};

}  // namespace urlcam_test
