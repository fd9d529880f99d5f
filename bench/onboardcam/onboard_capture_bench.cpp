// CPU time per frame of the onboard camera's loop (the lavfi test pattern paced to real time, pooled
// records, the host's libx264 encoder) at 640x480 and 1280x720, 30 frames a second, against
// `ffmpeg -f lavfi -i testsrc2=...,realtime -c:v libx264` with the same encoder settings, run one after the
// other in the same run. Prints both and their ratio (target: at most 1.1); not a pass/fail test.
//
// Usage: bench_onboard_capture [FRAMES] (default 150 a size)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include "capture_plan.hpp"
#include "device_list.hpp"
#include "onboard_loop.hpp"
#include "onboard_state.hpp"
#include "zarn/cxx/attributes.hpp"
#include "zarn/logger.h"
#include "zarn/utils.h"

namespace {

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpu_of(const rusage& u) {
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double self_cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpu_of(u);
}

struct Counter {
    onboard_camera_state* state = nullptr;
    int frames = 0;
    int limit = 0;
    static void deliver(zarn_frame*, void* data) {
        auto& self = *static_cast<Counter*>(data);
        if (++self.frames == self.limit) self.state->request_stop();
    }
};

// CPU seconds per frame of the camera's loop, or a negative value when it could not run.
double camera_cpu_per_frame(int width, int height, int frames) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    zarn::cxx::AttributeList attrs{
        {"CAMERA", "Test pattern"}, {"IMAGESIZE", size.c_str()}, {"FRAMERATE", "30"}};
    const double start = self_cpu();
    auto state = onboard::onboard_camera_init(attrs.get(), "bench");
    if (!state) return -1;
    Counter counter{state.get(), 0, frames};
    if (onboard::onboard_loop(*state, &Counter::deliver, &counter) != 0 || counter.frames != frames)
        return -1;
    state.reset();
    return (self_cpu() - start) / frames;
}

// The same through the ffmpeg command line: CPU seconds per frame of the child, or a negative value.
double ffmpeg_cpu_per_frame(int width, int height, int frames) {
    const onboard::EncoderSettings settings = onboard::encoder_settings(height, 30);
    const std::string rate = std::to_string(settings.bitrate);
    const std::string graph = "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                              ":rate=30.000,format=yuv420p,realtime";
    std::vector<std::string> args{"ffmpeg",      "-nostdin", "-loglevel", "error",     "-f",
                                  "lavfi",       "-i",       graph,       "-frames:v", std::to_string(frames),
                                  "-c:v",        "libx264",  "-preset",   "veryfast",  "-tune",
                                  "zerolatency", "-b:v",     rate,        "-maxrate",  rate,
                                  "-bufsize",    rate,       "-g",        "60",        "-bf",
                                  "0",           "-f",       "null",      "-"};
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("ffmpeg", argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return cpu_of(usage) / frames;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 150;
    if (frames <= 0) {
        std::fprintf(stderr, "Usage: %s [FRAMES]\n", argv[0]);
        return 2;
    }
    avdevice_register_all();
    zarn_host_set(onboard::kTestPatternSetting, "yes");
    zarn_log_set_stderr(0);
    std::printf("%-10s %14s %14s %7s\n", "size", "camera ms/fr", "ffmpeg ms/fr", "ratio");
    int rc = 0;
    for (const auto& [width, height] : {std::pair{640, 480}, std::pair{1280, 720}}) {
        const double camera = camera_cpu_per_frame(width, height, frames);
        const double ffmpeg = ffmpeg_cpu_per_frame(width, height, frames);
        if (camera < 0 || ffmpeg <= 0) {
            std::printf("%dx%d: could not run (%s)\n", width, height, camera < 0 ? "camera" : "ffmpeg");
            rc = 1;
            continue;
        }
        std::printf("%4dx%-5d %14.3f %14.3f %7.3f\n", width, height, camera * 1000, ffmpeg * 1000,
                    camera / ffmpeg);
    }
    return rc;
}
