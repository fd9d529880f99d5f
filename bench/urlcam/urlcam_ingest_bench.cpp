// CPU time per frame of the URL camera ingesting a 1080p H.264 stream at about 4 Mb/s, served file-backed
// over UDP on loopback in real time (ffmpeg -re -c copy), through `zarn run` without and with the recorder,
// and through `ffmpeg -i udp://... -c copy -f null -` on the same stream, one after the other in the same
// run. Each consumer's CPU time is its user+sys time as a reaped child (wait4), from start to SIGTERM after
// the sender ends. Prints CPU time per frame, the ratios to ffmpeg (targets: at most 1.15 without the
// recorder, 1.5 with it) and how many such cameras one core sustains in real time. Not a pass/fail test.
//
// Usage: bench_urlcam_ingest [SECONDS] (length of the generated stream, default 10)
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr int kFps = 25;

struct Child {
    pid_t pid = -1;
};

Child spawn(const std::vector<std::string>& argv, const std::string& log,
            const std::vector<std::string>& env = {}) {
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        std::FILE* out = std::freopen(log.c_str(), "w", stderr);
        if (!out) _exit(126);
        dup2(fileno(stderr), STDOUT_FILENO);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return c;
}

// Waits for the child; its CPU time (user + sys, seconds) and exit status.
double reap(const Child& c, int* status_out = nullptr) {
    int status = 0;
    rusage u{};
    wait4(c.pid, &status, 0, &u);
    if (status_out) *status_out = status;
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool run_ok(const std::vector<std::string>& argv, const std::string& log) {
    int status = 0;
    reap(spawn(argv, log), &status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Consumer {
    const char* name;
    double cpu = 0;
    int frames = 0;  // frames it got, when known (0: not counted)
};

// Ends a consumer: SIGTERM, and again after 3 s (ffmpeg takes a first signal only between packets, and no
// packet comes any more), then SIGKILL. Returns its CPU time.
double stop(const Child& c) {
    kill(c.pid, SIGTERM);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 300; ++i) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == c.pid)
                return reap(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(c.pid, round == 0 ? SIGTERM : SIGKILL);
    }
    return reap(c);
}

// Starts the consumer, lets it bind, sends the file in real time, then stops the consumer.
double measure(const std::vector<std::string>& consumer, const std::vector<std::string>& env,
               const std::string& file, int port, const std::string& dir, const std::string& tag) {
    const Child c = spawn(consumer, dir + "/" + tag + ".log", env);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const std::string url = "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316";
    run_ok({"ffmpeg", "-nostdin", "-v", "error", "-re", "-i", file, "-c", "copy", "-f", "mpegts", url},
           dir + "/" + tag + "-sender.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return stop(c);
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The last "frame=  N" of ffmpeg's progress report.
int ffmpeg_frames(const std::string& log) {
    const size_t at = log.rfind("frame=");
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + 6);
}

// Video packets in the recorded segments (ffprobe counts them).
int recorded_frames(const std::string& folder, const std::string& dir) {
    int total = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() != ".ts") continue;
        const std::string out = dir + "/count.txt";
        run_ok({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                "stream=nb_read_packets", "-of", "csv=p=0", entry.path().string()},
               out);
        total += std::atoi(read_all(out).c_str());
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
        return 2;
    }
    char tmpl[] = "/tmp/bench_urlcam_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string file = dir + "/1080p.ts";
    const int frames = seconds * kFps;

    std::printf("generating %d s of 1080p H.264 at 4 Mb/s (%d frames)...\n", seconds, frames);
    std::fflush(stdout);
    if (!run_ok({"ffmpeg",   "-nostdin",
                 "-v",       "error",
                 "-f",       "lavfi",
                 "-i",       "testsrc2=size=1920x1080:rate=" + std::to_string(kFps),
                 "-t",       std::to_string(seconds),
                 "-c:v",     "libx264",
                 "-preset",  "ultrafast",
                 "-b:v",     "4M",
                 "-maxrate", "4M",
                 "-bufsize", "4M",
                 "-g",       std::to_string(2 * kFps),
                 "-pix_fmt", "yuv420p",
                 "-f",       "mpegts",
                 file},
                dir + "/generate.log")) {
        std::fprintf(stderr, "ffmpeg could not generate the stream (see %s/generate.log)\n", dir.c_str());
        return 1;
    }
    const double mbps = static_cast<double>(fs::file_size(file)) * 8 / seconds / 1e6;

    const std::string zarn = std::string(ZARN_BUILD_DIR) + "/bin/zarn";
    auto zarn_consumer = [&](bool record, int port, const std::string& tag) {
        const std::string conf = dir + "/" + tag + ".conf";
        std::ofstream(conf) << "[general]\nmodules_dir = " << ZARN_BUILD_DIR << "/modules\ndata_dir = " << dir
                            << "/" << tag << "-data\n\n[bench]\ntype = URL\nDEVURL = udp://127.0.0.1:" << port
                            << "\nrecord = " << (record ? "on" : "off") << "\n";
        return measure({zarn, "run", "-c", conf}, {"ALLUSERSPROFILE=" + dir + "/programdata"}, file, port,
                       dir, tag);
    };
    std::vector<Consumer> results = {{"ffmpeg -c copy -f null"},
                                     {"ffmpeg -c copy -f null, little probing"},
                                     {"zarn run (mod_urlcam)"},
                                     {"zarn run (mod_urlcam, record=on)"}};
    // ffmpeg as it comes (its stream-info probing decodes pictures), and with the probing cut down, since the
    // camera decodes nothing.
    const std::vector<std::vector<std::string>> ffmpeg_probing = {
        {}, {"-analyzeduration", "0", "-probesize", "32768"}};
    for (size_t i = 0; i < ffmpeg_probing.size(); ++i) {
        const int port = free_udp_port();
        std::vector<std::string> command = {"ffmpeg", "-nostdin", "-v", "error", "-stats"};
        command.insert(command.end(), ffmpeg_probing[i].begin(), ffmpeg_probing[i].end());
        for (const char* a : {"-c", "copy", "-f", "null", "-"}) command.emplace_back(a);
        command.insert(command.end() - 5, {"-i", "udp://127.0.0.1:" + std::to_string(port)});
        const std::string tag = "ffmpeg" + std::to_string(i);
        results[i].cpu = measure(command, {}, file, port, dir, tag);
        results[i].frames = ffmpeg_frames(read_all(dir + "/" + tag + ".log"));
    }
    results[2].cpu = zarn_consumer(false, free_udp_port(), "zarn");
    results[3].cpu = zarn_consumer(true, free_udp_port(), "zarn-record");
    results[3].frames = recorded_frames(dir + "/zarn-record-data/recordings/bench", dir);

    std::printf("stream: 1920x1080 H.264, %d fps, %.2f Mb/s, %d frames over UDP (loopback, real time)\n",
                kFps, mbps, frames);
    std::printf("%-40s %8s %8s %13s %7s %17s\n", "consumer", "frames", "CPU s", "CPU us/frame", "ratio",
                "cameras per core");
    for (const Consumer& r : results) {
        const double per_frame = r.cpu / frames;
        const std::string got = r.frames ? std::to_string(r.frames) : "-";
        std::printf("%-40s %8s %8.3f %13.1f %7.2f %17.1f\n", r.name, got.c_str(), r.cpu, per_frame * 1e6,
                    r.cpu / results[0].cpu, 1.0 / (per_frame * kFps));
    }
    std::printf(
        "CPU time per frame is over the %d frames sent; 'frames' is what ffmpeg reported, or the video "
        "packets of the camera's recording\n",
        frames);
    std::printf(
        "ratios against plain ffmpeg (first row); targets: <= 1.15 without the recorder, <= 1.5 with it\n");
    std::printf("against ffmpeg with little probing: %.2f without the recorder, %.2f with it\n",
                results[2].cpu / results[1].cpu, results[3].cpu / results[1].cpu);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
