/*
 * Starts and watches the external processes the URL camera tests talk to: ffmpeg and GStreamer
 * senders, ffmpeg HTTP servers, the Python RTSP server and ffprobe receivers. Ports come from
 * binding port 0, and a peer counts as up only when `ss` lists a socket owned by its pid.
 * start_on_free_port restarts a peer on a fresh port when it reports the address in use. Every
 * class declares its TempDir before its process, so the folder exists when the process is given
 * its path.
 */
#include "stream_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace urlcam_test {

namespace {

// How often a peer told a port starts again when another process took the port first.
constexpr int kPortTries = 5;

// Runs a short command and returns its standard output.
std::string command_output(const std::string& command) {
    // Reads the command's output to end of file and ignores its exit status. If popen fails, the
    // result is an empty string.
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// -re makes ffmpeg read the inputs at their own rate: a 320x240 test picture at 25 frames a second
// and a 48 kHz sine tone.
std::string test_pattern_args() {
    return "-re -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000";
}

// Splits on whitespace only, so no argument built into an ffmpeg command may contain a space,
// including fixture paths.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// -nostdin keeps ffmpeg from reading the test's standard input, and only errors reach its error
// output.
std::vector<std::string> ffmpeg(const std::string& arguments) {
    auto argv = split("/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error " + arguments);
    return argv;
}

}  // namespace

// The kernel picks the port on bind to port 0, getsockname reads it back, and the socket is closed
// so the peer can take the port. SOCK_CLOEXEC keeps the descriptor out of children. Failure
// throws.
int free_port(bool udp) {
    const int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind a free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

// -l lists listening sockets, -u or -t picks UDP or TCP, -n keeps ports numeric, -p adds owners
// and -H drops the header. Matching "pid=N," with the comma keeps pid 12 from matching 123.
bool port_listening(pid_t pid, int port, bool udp) {
    const std::string command =
        std::string(udp ? "ss -lunpH" : "ss -ltnpH") + " 'sport = :" + std::to_string(port) + "' 2>/dev/null";
    return command_output(command).find("pid=" + std::to_string(pid) + ",") != std::string::npos;
}

std::optional<int> bound_port(pid_t pid, bool udp) {
    std::istringstream lines(command_output(udp ? "ss -lunpH 2>/dev/null" : "ss -ltnpH 2>/dev/null"));
    const std::string owner = "pid=" + std::to_string(pid) + ",";
    for (std::string line; std::getline(lines, line);) {
        if (line.find(owner) == std::string::npos) continue;
        // State, Recv-Q, Send-Q, then the local address "ADDRESS:PORT".
        std::istringstream columns(line);
        std::string state, received, sent, local;
        if (!(columns >> state >> received >> sent >> local)) continue;
        // The last colon separates the port, so IPv6 addresses with colons of their own still
        // parse. A port column that is not a number makes stoi throw, and that line is skipped.
        const auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        try {
            return std::stoi(local.substr(colon + 1));
        } catch (const std::exception&) {
            continue;
        }
    }
    return std::nullopt;
}

// `is_ready` is set inside the predicate, so a wait that settles because the peer ended is told
// apart from one that became ready. A wait that never settles is reported as a time-out.
void wait_ready(Process& peer, const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    bool is_ready = false;
    const bool settled =
        zarn::test::wait_until([&] { return (is_ready = ready()) || !peer.running(); }, limit);
    if (is_ready) return;
    throw std::runtime_error(peer.program() +
                             (settled ? " ended before it was ready:\n"
                                      : " not ready after " + std::to_string(limit.count()) + " ms:\n") +
                             peer.err());
}

std::unique_ptr<Process> start_on_free_port(const PeerCommand& command, const PeerReady& ready, bool udp,
                                            const std::string& out_dir, int& port) {
    const bool given = port != 0;
    // A given port gets one try. Otherwise each failure with "Address already in use" takes a new
    // free port, up to kPortTries attempts. The failed process is dropped before the next one
    // starts.
    for (int attempt = 1;; ++attempt) {
        if (!given) port = free_port(udp);
        auto process = std::make_unique<Process>(command(port), out_dir);
        try {
            wait_ready(*process, [&] { return ready(*process, port); });
            return process;
        } catch (const std::runtime_error&) {
            const bool taken = process->err().find("Address already in use") != std::string::npos;
            if (given || !taken || attempt == kPortTries) throw;
        }
    }
}

RtspServer::RtspServer() : RtspServer(0) {}

RtspServer::RtspServer(int port)
    : process_({"/usr/bin/python3", source_path("sim/streams/rtsp_server.py"), "--port", std::to_string(port),
                "--ts", fixture_path("klv/h264_klv.ts")},
               dir_.path()) {
    // The server is told the port, 0 by default, and prints the one it listens on; sscanf reads it
    // from the output into port_.
    wait_ready(process_,
               [this] { return std::sscanf(process_.out().c_str(), "listening on port %d", &port_) == 1; });
}

std::string RtspServer::url(const std::string& mount) const {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + mount;
}

std::string FfmpegHttpServer::url_of(Format format, bool tls, int port) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
           (format == Format::mpegts ? "/live.ts" : "/live.mjpg");
}

// ffmpeg's HTTP listener refuses port 0.
FfmpegHttpServer::FfmpegHttpServer(Format format, bool tls, int port) : port_(port) {
    const std::string encode =
        format == Format::mpegts
            ? "-c:v libx264 -preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p -c:a aac -f mpegts"
            : "-an -c:v mjpeg -pix_fmt yuvj420p -q:v 8 -f mpjpeg";
    std::string certificate;
    if (tls) {
        certificate = " -cert_file " + fixture_path("tls/localhost.crt") + " -key_file " +
                      fixture_path("tls/localhost.key");
    }
    // port_ is passed by reference, so it holds the port the server finally got before url_ is
    // built from it.
    process_ = start_on_free_port(
        [&](int free) {
            return ffmpeg(test_pattern_args() + " " + encode + " -listen 1" + certificate + " " +
                          url_of(format, tls, free));
        },
        [](Process& server, int free) { return port_listening(server.pid(), free); }, false, dir_.path(),
        port_);
    url_ = url_of(format, tls, port_);
}

namespace {

// A sender has nothing to listen on: it is up once it has its UDP socket to send from.
void wait_sending(Process& sender) {
    wait_ready(sender, [&sender] { return bound_port(sender.pid(), true).has_value(); });
}

}  // namespace

FfmpegSender::FfmpegSender(Transport transport, int port)
    : process_(ffmpeg(test_pattern_args() +
                      " -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p -c:a aac " +
                      (transport == Transport::udp
                           ? "-f mpegts udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"
                           : "-f rtp_mpegts rtp://127.0.0.1:" + std::to_string(port))),
               dir_.path()) {
    wait_sending(process_);
}

// GStreamer arguments are given one by one rather than split, with each "!" linking two elements
// of the pipeline.
KlvUdpReplay::KlvUdpReplay(int port)
    : process_(
          {"/usr/bin/gst-launch-1.0", "-q", "multifilesrc", "location=" + fixture_path("klv/h264_klv.ts"),
           "loop=true", "!", "tsparse", "set-timestamps=true", "alignment=7", "!", "udpsink",
           "host=127.0.0.1", "port=" + std::to_string(port), "sync=true"},
          dir_.path()) {
    wait_sending(process_);
}

namespace {

// Caller options go between the fixed front options and the output options, and the URL comes
// last.
std::vector<std::string> probe_command(const std::string& url, std::vector<std::string> options) {
    std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error", "-analyzeduration", "1000000"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0", url});
    return argv;
}

}  // namespace

StreamProbe::StreamProbe(const std::string& url, std::vector<std::string> options)
    : process_(std::make_unique<Process>(probe_command(url, std::move(options)), dir_.path())) {}

// The sender is told the receiver's port before it starts: the receiver listens on a free one.
std::unique_ptr<StreamProbe> StreamProbe::receiver(const std::string& scheme) {
    std::unique_ptr<StreamProbe> probe(new StreamProbe());
    probe->process_ = start_on_free_port(
        [&scheme](int port) {
            return probe_command(scheme + "://127.0.0.1:" + std::to_string(port) + "?timeout=8000000", {});
        },
        [](Process& receiver, int port) { return port_listening(receiver.pid(), port, true); }, true,
        probe->dir_.path(), probe->port_);
    return probe;
}

// A negative code from wait means no exit within the limit. A nonzero code throws with ffprobe's
// error output. Lines without a comma are skipped, and the two fields are swapped to give
// "type:codec".
StreamSet StreamProbe::result(std::chrono::milliseconds limit) {
    const int code = process_->wait(limit);
    if (code < 0) throw std::runtime_error("ffprobe gave no answer in time");
    if (code != 0)
        throw std::runtime_error("ffprobe failed (" + std::to_string(code) + "):\n" + process_->err());
    StreamSet streams;
    std::istringstream lines(process_->out());
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        // csv gives "codec_name,codec_type" in ffprobe's own field order.
        streams.insert(line.substr(comma + 1) + ":" + line.substr(0, comma));
    }
    return streams;
}

}  // namespace urlcam_test
