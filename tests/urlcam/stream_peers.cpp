#include "stream_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace urlcam_test {

namespace {

using Clock = std::chrono::steady_clock;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a short command and returns its standard output.
std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::string test_pattern_args() {
    return "-re -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000";
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::vector<std::string> ffmpeg(const std::string& arguments) {
    auto argv = split("/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error " + arguments);
    return argv;
}

}  // namespace

std::string source_path(const std::string& relative) {
    return std::string(ZARN_SOURCE_DIR) + "/" + relative;
}

std::string fixture_path(const std::string& relative) {
    return std::string(ZARN_FIXTURES_DIR) + "/" + relative;
}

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

PeerProcess::PeerProcess(std::vector<std::string> argv, std::string name) : name_(std::move(name)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "urlcam_peer.XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ + "/out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> pointers;
    for (auto& word : argv) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    const int rc = posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        std::filesystem::remove_all(dir_);
        throw std::runtime_error("cannot start " + name_ + " (" + argv[0] + ")");
    }
}

PeerProcess::~PeerProcess() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

bool PeerProcess::running() {
    return !wait(0ms).has_value();
}

std::optional<int> PeerProcess::wait(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (done < 0 || Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

std::optional<int> PeerProcess::stop() {
    if (pid_ <= 0 || status_) return status_;
    kill(pid_, SIGCONT);  // a test may have stopped it to simulate a stall
    kill(pid_, SIGTERM);
    if (auto code = wait(3s)) return code;
    kill(pid_, SIGKILL);
    return wait(5s);
}

std::string PeerProcess::out() const {
    return read_text(dir_ + "/out");
}

std::string PeerProcess::err() const {
    return read_text(dir_ + "/err");
}

void wait_ready(PeerProcess& peer, const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!ready()) {
        if (!peer.running()) {
            throw std::runtime_error(peer.name() + " ended before it was ready:\n" + peer.err());
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error(peer.name() + " not ready after " + std::to_string(limit.count()) +
                                     " ms:\n" + peer.err());
        }
        std::this_thread::sleep_for(20ms);
    }
}

RtspServer::RtspServer() : RtspServer(0) {}

RtspServer::RtspServer(int port)
    : process_({"/usr/bin/python3", source_path("sim/streams/rtsp_server.py"), "--port", std::to_string(port),
                "--ts", fixture_path("klv/h264_klv.ts")},
               "rtsp_server.py") {
    wait_ready(process_,
               [this] { return std::sscanf(process_.out().c_str(), "listening on port %d", &port_) == 1; });
}

std::string RtspServer::url(const std::string& mount) const {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + mount;
}

std::vector<std::string> FfmpegHttpServer::command(Format format, bool tls, int port, std::string& url) {
    url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
          (format == Format::mpegts ? "/live.ts" : "/live.mjpg");
    std::string encode =
        format == Format::mpegts
            ? "-c:v libx264 -preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p -c:a aac -f mpegts"
            : "-an -c:v mjpeg -pix_fmt yuvj420p -q:v 8 -f mpjpeg";
    std::string certificate;
    if (tls) {
        certificate = " -cert_file " + fixture_path("tls/localhost.crt") + " -key_file " +
                      fixture_path("tls/localhost.key");
    }
    return ffmpeg(test_pattern_args() + " " + encode + " -listen 1" + certificate + " " + url);
}

FfmpegHttpServer::FfmpegHttpServer(Format format, bool tls, int port)
    : process_(command(format, tls, port ? port : free_port(), url_),
               tls ? "ffmpeg https server" : "ffmpeg http server") {
    const int bound = std::stoi(url_.substr(url_.rfind(':') + 1));
    wait_ready(process_, [this, bound] { return port_listening(process_.pid(), bound); });
}

FfmpegSender::FfmpegSender(Transport transport, int port)
    : process_(ffmpeg(test_pattern_args() +
                      " -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p -c:a aac " +
                      (transport == Transport::udp
                           ? "-f mpegts udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"
                           : "-f rtp_mpegts rtp://127.0.0.1:" + std::to_string(port))),
               transport == Transport::udp ? "ffmpeg udp sender" : "ffmpeg rtp sender") {
    // A sender has nothing to listen on: it is up when it still runs a moment after its start.
    std::this_thread::sleep_for(100ms);
    if (!process_.running()) throw std::runtime_error(process_.name() + " ended at once:\n" + process_.err());
}

KlvUdpReplay::KlvUdpReplay(int port)
    : process_(
          {"/usr/bin/gst-launch-1.0", "-q", "multifilesrc", "location=" + fixture_path("klv/h264_klv.ts"),
           "loop=true", "!", "tsparse", "set-timestamps=true", "alignment=7", "!", "udpsink",
           "host=127.0.0.1", "port=" + std::to_string(port), "sync=true"},
          "gst-launch klv replay") {
    std::this_thread::sleep_for(100ms);
    if (!process_.running()) throw std::runtime_error(process_.name() + " ended at once:\n" + process_.err());
}

namespace {

std::vector<std::string> probe_command(const std::string& url, std::vector<std::string> options) {
    std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error", "-analyzeduration", "1000000"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0", url});
    return argv;
}

}  // namespace

StreamProbe::StreamProbe(const std::string& url, std::vector<std::string> options)
    : process_(probe_command(url, std::move(options)), "ffprobe " + url) {}

StreamSet StreamProbe::result(std::chrono::milliseconds limit) {
    const auto code = process_.wait(limit);
    if (!code) throw std::runtime_error(process_.name() + " gave no answer in time");
    if (*code != 0) {
        throw std::runtime_error(process_.name() + " failed (" + std::to_string(*code) + "):\n" +
                                 process_.err());
    }
    StreamSet streams;
    std::istringstream lines(process_.out());
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        // csv gives "codec_name,codec_type" in ffprobe's own field order.
        streams.insert(line.substr(comma + 1) + ":" + line.substr(0, comma));
    }
    return streams;
}

}  // namespace urlcam_test
