// The recorder end to end: `zarn run` with a URL camera on a UDP MPEG-TS stream that reaches it in bursts
// (ffmpeg sends at the stream's pace to a relay in the test, which passes the datagrams on every 200 ms), and
// the recorded segments read back with libavformat: the pictures keep the stream's own pace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "recorder_support.hpp"

namespace zarn::test {
namespace {

using namespace std::chrono_literals;

std::string build_path(const std::string& relative) {
    return std::string(ZARN_BUILD_DIR) + "/" + relative;
}

class Socket {
  public:
    Socket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket failed");
    }
    ~Socket() { close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Takes datagrams on a port of its own and passes them on to `to_port` in bursts, every `period`.
class BurstRelay {
  public:
    BurstRelay(int to_port, std::chrono::milliseconds period) : to_port_(to_port), period_(period) {
        sockaddr_in a = loopback(0);
        socklen_t length = sizeof a;
        if (bind(in_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(in_.fd(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("relay: cannot bind");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~BurstRelay() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    long long bursts() const { return bursts_.load(); }
    // Where the next bursts go.
    void send_to(int port) { to_port_ = port; }

  private:
    void run() {
        std::vector<std::string> held;
        auto release = std::chrono::steady_clock::now() + period_;
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= release) {
                const sockaddr_in to = loopback(to_port_.load());
                for (const auto& d : held)
                    sendto(out_.fd(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to);
                if (!held.empty()) ++bursts_;
                held.clear();
                release += period_;
                continue;
            }
            pollfd p{in_.fd(), POLLIN, 0};
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(release - now).count();
            if (poll(&p, 1, static_cast<int>(wait) + 1) <= 0) continue;
            char buffer[65536];
            const ssize_t n = recv(in_.fd(), buffer, sizeof buffer, 0);
            if (n > 0) held.emplace_back(buffer, static_cast<size_t>(n));
        }
    }

    Socket in_;
    Socket out_;
    std::atomic<int> to_port_;
    std::chrono::milliseconds period_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long long> bursts_{0};
    std::thread thread_;
};

// The UDP port a process has bound (the camera asks for port 0, and for a new one at each restart of its
// loop), 0 while it has none: its sockets' inodes found in /proc/net/udp.
int bound_udp_port(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::istringstream table(read_file("/proc/net/udp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        if (inodes.count(inode) && local.size() > 9)
            return std::stoi(local.substr(local.size() - 4), nullptr, 16);
    }
    return 0;
}

// Video packet times (µs) of a recorded file.
std::vector<int64_t> video_times(const std::string& path) {
    std::vector<int64_t> times;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return times;
    zarn::cxx::AvInput in(raw);
    zarn::cxx::AvPacket pkt(av_packet_alloc());
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        const AVStream* st = in->streams[pkt->stream_index];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            times.push_back(av_rescale_q(pkt->pts, st->time_base, AVRational{1, 1000000}));
        av_packet_unref(pkt.get());
    }
    return times;
}

TEST(RecorderEndToEnd, AStreamArrivingInBurstsIsRecordedAtItsOwnPace) {
    TempDir tmp;
    write_file(tmp / "zarn.conf",
               "[general]\nmodules_dir = " + build_path("modules") +
                   "\ndata_dir = data\nrecordings_segment_seconds = 3\nrecordings_min_free = 0\n\n"
                   "[cam]\ntype = URL\nDEVURL = udp://127.0.0.1:0\n");
    Process runner({build_path("bin/zarn"), "run", "-c", tmp / "zarn.conf"}, tmp.path(),
                   {{"ALLUSERSPROFILE", tmp / "programdata"}});
    int port = 0;
    ASSERT_TRUE(wait_until([&] { return (port = bound_udp_port(runner.pid())) != 0; }, 20s)) << runner.err();
    BurstRelay relay(port, 200ms);
    Process sender({ZARN_FFMPEG_PROGRAM,
                    "-nostdin",
                    "-v",
                    "error",
                    "-re",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc2=size=320x240:rate=25",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-tune",
                    "zerolatency",
                    "-g",
                    "25",
                    "-pix_fmt",
                    "yuv420p",
                    "-f",
                    "mpegts",
                    "udp://127.0.0.1:" + std::to_string(relay.port()) + "?pkt_size=1316"},
                   tmp.path());
    const std::string dir = tmp / "data/recordings/cam";
    ASSERT_TRUE(wait_until(
        [&] {
            if (const int now = bound_udp_port(runner.pid())) relay.send_to(now);
            return files(dir, {".ts"}).size() >= 3;
        },
        60s))
        << runner.err();
    runner.signal(SIGTERM);
    EXPECT_EQ(runner.wait(20000ms), 0) << runner.err();
    // Sanitizer trees: a report in the runner fails the run.
    EXPECT_EQ(runner.err().find("Sanitizer"), std::string::npos) << runner.err();
    EXPECT_EQ(runner.err().find("runtime error"), std::string::npos) << runner.err();
    EXPECT_GT(relay.bursts(), 20);

    // The first segment holds the stream's first second (its pace not measured yet), the last one the moment
    // of the stop: the ones between are checked.
    const auto segments = files(dir, {".ts"});
    ASSERT_GE(segments.size(), 4u);
    size_t intervals = 0;
    size_t even = 0;
    for (size_t s = 1; s + 1 < segments.size(); ++s) {
        SCOPED_TRACE(segments[s]);
        // Decoded with the file's own times (the default 1/25 s grid of the null output would also report
        // the rare frame the recorder moved back by a millisecond across a grid line after a stall).
        const auto decoded = run({ZARN_FFMPEG_PROGRAM, "-nostdin", "-v", "error", "-i",
                                  dir + "/" + segments[s], "-enc_time_base:v", "-1", "-f", "null", "-"},
                                 tmp.path());
        EXPECT_EQ(decoded.code, 0);
        EXPECT_EQ(decoded.err, "");
        const auto times = video_times(dir + "/" + segments[s]);
        ASSERT_GE(times.size(), 25u);
        for (size_t i = 1; i < times.size(); ++i) {
            const int64_t interval = times[i] - times[i - 1];
            EXPECT_GT(interval, 20'000) << "frame " << i;
            ++intervals;
            even += std::abs(interval - 40'000) <= 5'000;
        }
    }
    // Frames came 200 ms apart in groups of five; the recording plays one every 40 ms.
    EXPECT_GE(even * 100, intervals * 95) << even << " of " << intervals << " intervals are 40 +- 5 ms";
}

// A free-space floor the runner cannot read is a configuration error, named with its line.
TEST(RecorderEndToEnd, AFreeSpaceFloorThatIsNoSizeStopsTheStart) {
    TempDir tmp;
    write_file(tmp / "zarn.conf", "[general]\nmodules_dir = " + build_path("modules") +
                                      "\ndata_dir = data\nrecordings_min_free = plenty\n");
    const auto r = run({build_path("bin/zarn"), "run", "-c", tmp / "zarn.conf"}, tmp.path(),
                       {{"ALLUSERSPROFILE", tmp / "programdata"}});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("zarn.conf:4: recordings_min_free must be a size"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(tmp / "data/recordings"));
}

}  // namespace
}  // namespace zarn::test
