// `zarn klv URL` on a live stream: the KLV recording replayed over UDP, its sets printed as they arrive, each
// led by its stream index and packet time. The command ends after --count sets, or once the stream has been
// quiet for --timeout seconds.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "stream_peers.hpp"
#include "subprocess.hpp"

namespace {

using namespace urlcam_test;

std::string zarn_bin() {
    return std::string(ZARN_BUILD_DIR) + "/bin/zarn";
}

size_t set_lines(const std::string& out) {
    static const std::regex line(R"(^\{"stream":1,"packet_time_us":(\d+|null),"rc":-6,"items":\{)");
    size_t n = 0;
    std::istringstream in(out);
    for (std::string text; std::getline(in, text);) {
        EXPECT_TRUE(std::regex_search(text, line)) << text;
        ++n;
    }
    return n;
}

// The port the command bound for "udp://127.0.0.1:0": it listens there before the replay starts sending.
int bound_udp_port(Process& klv) {
    std::optional<int> port;
    wait_ready(klv, [&] { return (port = bound_port(klv.pid(), true)).has_value(); });
    return *port;
}

TEST(KlvFromStreams, UdpReplayUntilTheCount) {
    zarn::test::TempDir dir;
    Process klv({zarn_bin(), "klv", "--count", "5", "udp://127.0.0.1:0"}, dir.path());
    KlvUdpReplay replay(bound_udp_port(klv));
    const int code = klv.wait(60s);
    ASSERT_GE(code, 0) << "still running; " << klv.err();
    EXPECT_EQ(code, 0) << klv.err();
    EXPECT_EQ(set_lines(klv.out()), 5u) << klv.out();
}

TEST(KlvFromStreams, UdpReplayEndsCleanlyWhenTheSenderStops) {
    zarn::test::TempDir dir;
    Process klv({zarn_bin(), "klv", "--timeout", "2", "udp://127.0.0.1:0"}, dir.path());
    const int port = bound_udp_port(klv);
    {
        KlvUdpReplay replay(port);
        wait_ready(
            klv, [&] { return set_lines(klv.out()) >= 10; }, 60s);
        replay.process().stop();
    }
    const int code = klv.wait(60s);
    ASSERT_GE(code, 0) << "still running; " << klv.err();
    EXPECT_EQ(code, 0) << klv.err();
    EXPECT_NE(klv.err().find("zarn klv: no data from 'udp://127.0.0.1:"), std::string::npos) << klv.err();
    EXPECT_GE(set_lines(klv.out()), 10u);
}

}  // namespace
