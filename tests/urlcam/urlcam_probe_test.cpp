// The URL camera's probe through `zarn probe URL <url> [--snapshot FILE]` against the real RTSP peer: the
// formats it names, the transport it forces, the snapshot it makes and the errors it reports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "stream_peers.hpp"
#include "subprocess.hpp"

namespace {

using namespace urlcam_test;

std::string build_path(const std::string& relative) {
    return std::string(ZARN_BUILD_DIR) + "/" + relative;
}

zarn::test::RunResult probe(const zarn::test::TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {build_path("bin/zarn"), "probe", "URL"});
    return zarn::test::run(args, dir.path(), {{"ALLUSERSPROFILE", dir / "programdata"}},
                           std::chrono::milliseconds(60000));
}

// Width and height of a baseline JPEG (its SOF0 header), or 0x0.
std::pair<int, int> jpeg_size(const std::string& jpeg) {
    for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
        if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == 0xC0) {
            const auto byte = [&](size_t at) { return static_cast<int>(static_cast<uint8_t>(jpeg[at])); };
            return {byte(i + 7) << 8 | byte(i + 8), byte(i + 5) << 8 | byte(i + 6)};
        }
    }
    return {0, 0};
}

struct ProbeCase {
    const char* mount;
    const char* video;  // the item's JSON, as the runner prints it
    const char* audio;
};

class UrlProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(UrlProbe, NamesTheFormatsOverTcpWithASnapshot) {
    const ProbeCase& c = GetParam();
    RtspServer server;
    zarn::test::TempDir dir;
    // Credentials in the URL: the probe must still open it (the server ignores them).
    std::string url = server.url(c.mount);
    url.insert(url.find("://") + 3, "viewer:secret@");
    const auto result = probe(dir, {url, "--snapshot", dir / "snap.jpg"});
    ASSERT_EQ(result.code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find(c.video), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(c.audio), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("secret"), std::string::npos) << "messages show the display URL\n"
                                                            << result.err;
    // 320x240 at a height of 320: 426, rounded up to a multiple of 32.
    EXPECT_EQ(jpeg_size(zarn::test::read_file(dir / "snap.jpg")), std::make_pair(448, 320));
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, UrlProbe,
    ::testing::Values(
        ProbeCase{
            "/h264aac",
            R"("video_formats":[{"codec":"h264","width":320,"height":240,"framerate":0.0,"transport":"tcp"}])",
            R"("audio_formats":[{"codec":"aac","sample_rate":48000,"channels":1,"transport":"tcp"}])"},
        ProbeCase{"/mjpeg", R"("video_formats":[{"codec":"mjpg","width":320,"height":240,)",
                  R"("audio_formats":[])"},
        ProbeCase{"/h265", R"("video_formats":[{"codec":"hevc","width":320,"height":240,)",
                  R"("audio_formats":[])"},
        ProbeCase{
            "/g711", R"("video_formats":[{"codec":"h264",)",
            R"("audio_formats":[{"codec":"pcm_mulaw","sample_rate":8000,"channels":1,"transport":"tcp"}])"}));

TEST(UrlProbeErrors, ReportTheReason) {
    RtspServer server;
    zarn::test::TempDir dir;
    const struct {
        std::string url;
        const char* error;
    } cases[] = {
        {server.url("/nothere"), "zarn probe: Server returned 404 Not Found"},
        {"rtsp://127.0.0.1:" + std::to_string(free_port()) + "/h264", "zarn probe: Connection refused"},
    };
    for (const auto& c : cases) {
        const auto result = probe(dir, {c.url});
        EXPECT_NE(result.code, 0) << c.url;
        EXPECT_NE(result.err.find(c.error), std::string::npos) << c.url << "\n" << result.err;
    }
}

// A track the SDP announces but whose packets never come: a picture is decoded at once, yet the probe waits
// for the audio until its limit (10 s by default, pinned by the unit tests; 3 s here) and then reports the
// time-out.
TEST(UrlProbeErrors, AudioThatNeverComesTimesOut) {
    RtspServer server;
    zarn::test::TempDir dir;
    zarn::test::write_file(dir / "zarn.conf", "[general]\nmodules_dir = " + build_path("modules") +
                                                  "\ndata_dir = data\nurlcam_probe_timeout = 3\n");
    const auto start = std::chrono::steady_clock::now();
    const auto result = probe(dir, {"-c", dir / "zarn.conf", server.url("/mutedaudio")});
    // Only proves that it ended by itself, well before the harness's own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9)) << "the limit of 3 s";
    EXPECT_NE(result.code, 0) << result.out;
    EXPECT_NE(result.err.find("zarn probe: Stream timed out"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Stream timed out: rtsp://127.0.0.1:"), std::string::npos) << result.err;
}

}  // namespace
