// The onboard camera end to end: `zarn run` capturing the test pattern (frames at the configured rate, timed
// from the device clock, a stop within a frame of SIGTERM) and `zarn probe ONBOARD --snapshot FILE`.
#include <gtest/gtest.h>

#include <signal.h>
#include <filesystem>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "subprocess.hpp"

namespace onboard_test {
namespace {

using namespace std::chrono_literals;

std::string build_path(const std::string& rel) {
    return std::string(ZARN_BUILD_DIR) + "/" + rel;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Times (microseconds) of the frames the camera's DEBUG lines say were delivered, from the given line on.
std::vector<int64_t> delivered_times(const std::vector<std::string>& lines, size_t from = 0) {
    std::vector<int64_t> times;
    for (size_t i = from; i < lines.size(); ++i) {
        const auto at = lines[i].find("Delivered frame ");
        if (at == std::string::npos) continue;
        const auto time = lines[i].find(", time ", at);
        long sec = 0;
        long usec = 0;
        if (time == std::string::npos ||
            std::sscanf(lines[i].c_str() + time, ", time %ld.%ld", &sec, &usec) != 2)
            continue;
        times.push_back(int64_t{sec} * 1000000 + usec);
    }
    return times;
}

size_t line_index(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
}

// A folder with a configuration naming one test-pattern camera.
class CameraFolder {
  public:
    CameraFolder(const std::string& image_size, const std::string& framerate) {
        zarn::test::write_file(dir_ / "zarn.conf", "[general]\nmodules_dir = " + build_path("modules") +
                                                       "\ndata_dir = data\nonboard_test_pattern = yes\n"
                                                       "debug_modules = mod_onboardcam:6\n\n"
                                                       "[cam1]\ntype = ONBOARD\nCAMERA = Test pattern\n"
                                                       "IMAGESIZE = " +
                                                       image_size + "\nFRAMERATE = " + framerate + "\n");
    }
    std::string config() const { return dir_ / "zarn.conf"; }
    std::string path(const std::string& name) const { return dir_ / name; }
    const std::string& dir() const { return dir_.path(); }
    std::map<std::string, std::string> env() const { return {{"ALLUSERSPROFILE", dir_ / "programdata"}}; }

  private:
    zarn::test::TempDir dir_;
};

// Frames at the configured rate with the device's spacing; SIGTERM stops the camera within about a frame and
// the runner exits 0.
TEST(OnboardEndToEnd, CapturesAtTheConfiguredRateAndStops) {
    CameraFolder setup("640x480", "30");
    zarn::test::Process runner({build_path("bin/zarn"), "run", "-c", setup.config()}, setup.dir(),
                               setup.env());
    ASSERT_TRUE(runner.wait_for_output("Delivered frame 60 of", 30s)) << runner.err();
    runner.signal(SIGTERM);
    ASSERT_EQ(0, runner.wait(20s)) << runner.err();

    const std::vector<std::string> lines = lines_of(runner.err());
    EXPECT_LT(line_index(lines,
                         "Started stream from 'testsrc2=size=640x480:rate=30.000,format=yuv420p,"
                         "realtime': 640x480/30.000/yuv420p, time base:1/30"),
              lines.size());
    const std::vector<int64_t> times = delivered_times(lines);
    ASSERT_GE(times.size(), 60u);
    // The test pattern's clock steps 1/30 s a picture, and the frames keep that spacing.
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 33333) << i;
        EXPECT_LE(times[i] - times[i - 1], 33334) << i;
    }
    const size_t signalled = line_index(lines, "Stopping on signal 15");
    ASSERT_LT(signalled, lines.size());
    // At most the frame in flight when the stop came, and one delivered just before the signal line whose
    // DEBUG line was written after it.
    EXPECT_LE(delivered_times(lines, signalled).size(), 2u) << runner.err();
    EXPECT_LT(line_index(lines, "Device 'cam1' (ONBOARD) stopped"), lines.size());
    EXPECT_EQ(lines.size(), line_index(lines, "ERROR"));

    // The runner recorded the camera: a closed MPEG-TS segment of H.264 at the capture size and rate.
    std::string segment;
    for (const auto& entry : std::filesystem::directory_iterator(setup.path("data/recordings/cam1")))
        if (entry.path().extension() == ".ts") segment = entry.path();
    ASSERT_FALSE(segment.empty()) << "no segment under data/recordings/cam1";
    AVFormatContext* input = nullptr;
    ASSERT_EQ(0, avformat_open_input(&input, segment.c_str(), nullptr, nullptr));
    ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
    ASSERT_GE(input->nb_streams, 1u);
    const AVStream& video = *input->streams[0];
    EXPECT_EQ(AV_CODEC_ID_H264, video.codecpar->codec_id);
    EXPECT_EQ(640, video.codecpar->width);
    EXPECT_EQ(480, video.codecpar->height);
    EXPECT_NEAR(30.0, av_q2d(video.avg_frame_rate.num ? video.avg_frame_rate : video.r_frame_rate), 0.5);
    avformat_close_input(&input);
}

// The probe command asks the camera's discovery: one item for the test pattern with an "h264" entry per
// format, and its snapshot written as a JPEG of the rule's size (the first width in 301..599: 320x240).
TEST(OnboardEndToEnd, ProbeListsTheTestPatternWithASnapshot) {
    CameraFolder setup("320x240", "30");
    const std::string snapshot = setup.path("snapshot.jpg");
    const zarn::test::RunResult probe = zarn::test::run(
        {build_path("bin/zarn"), "probe", "-c", setup.config(), "ONBOARD", "--snapshot", snapshot},
        setup.dir(), setup.env());
    ASSERT_EQ(0, probe.code) << probe.err;
    const std::vector<std::string> items = lines_of(probe.out);
    ASSERT_EQ(1u, items.size()) << probe.out;
    const std::string& item = items[0];
    EXPECT_NE(std::string::npos, item.find(R"("type":"ONBOARD","name":"Test pattern")")) << item;
    size_t h264 = 0;
    for (size_t at = item.find(R"("codec":"h264")"); at != std::string::npos;
         at = item.find(R"("codec":"h264")", at + 1))
        ++h264;
    EXPECT_EQ(6u, h264) << item;
    EXPECT_NE(std::string::npos, item.find(R"({"codec":"h264","width":1280,"height":720,"framerate":30.0)"));

    const std::string jpeg = zarn::test::read_file(snapshot);
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ("\xFF\xD8", jpeg.substr(0, 2));
    EXPECT_NE(std::string::npos, item.find("\"snapshot_bytes\":" + std::to_string(jpeg.size())));

    AVFormatContext* input = nullptr;
    ASSERT_EQ(0, avformat_open_input(&input, snapshot.c_str(), nullptr, nullptr));
    ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
    ASSERT_EQ(1u, input->nb_streams);
    const AVCodecParameters& picture = *input->streams[0]->codecpar;
    EXPECT_EQ(AV_CODEC_ID_MJPEG, picture.codec_id);
    EXPECT_EQ(320, picture.width);
    EXPECT_EQ(240, picture.height);
    avformat_close_input(&input);
}

}  // namespace
}  // namespace onboard_test
