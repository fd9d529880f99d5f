// The recorder and the room on its disk: a free-space floor kept by removing the oldest segments, a disk
// without room stopping recording once and resuming once, frames not taken counted as drops, retention that
// counts only real segments, and a real small filesystem filled up (a tmpfs in a mount namespace of its own).
#include <cstdlib>
#include <regex>

#include "audit_store.hpp"
#include "recorder_support.hpp"
#include "zarn/ao2.h"
#include "zarn/audit.h"

namespace zarn::test {
namespace {

using zarn::recorder::DiskSpace;
using zarn::recorder::DiskUsage;
using zarn::recorder::FreeFloor;
using zarn::recorder::Recorder;
using zarn::recorder::Settings;

constexpr int64_t kSecond = 1'000'000;
constexpr uint64_t kMiB = 1 << 20;

uint64_t used_bytes(const std::string& dir) {
    uint64_t used = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) used += it->file_size(ec);
    return used;
}

// A disk of `capacity` bytes holding the folder's files, or one that reports `forced` bytes free.
class FakeDisk final : public DiskSpace {
  public:
    explicit FakeDisk(uint64_t capacity) : capacity_(capacity) {}
    std::optional<DiskUsage> usage(const std::string& dir) const override {
        const long long forced = forced_.load();
        if (forced >= 0) return DiskUsage{static_cast<uint64_t>(forced), capacity_};
        const uint64_t used = used_bytes(dir);
        return DiskUsage{used < capacity_ ? capacity_ - used : 0, capacity_};
    }
    void force_free(long long bytes) { forced_ = bytes; }

  private:
    uint64_t capacity_;
    std::atomic<long long> forced_{-1};
};

Settings small_segments(const std::string& dir, uint64_t min_free) {
    Settings s;
    s.dir = dir;
    s.keep = 0;
    s.segment_usec = 2 * kSecond;
    s.stats_usec = 2 * kSecond;
    s.max_frames = 1'000'000;
    s.max_bytes = size_t{1} << 32;
    s.min_free.bytes = min_free;
    return s;
}

// Ten frames a second of a 2-second H.264 GOP, frames [from, to), each pushed and written before the next.
void feed(Recorder& rec, const std::vector<Coded>& gop, int from, int to) {
    for (int i = from; i < to; ++i)
        rec.push(make_frame(ZARN_FRAME_VIDEO, ZARN_CODEC_H264, gop[static_cast<size_t>(i) % gop.size()],
                            kStart + int64_t{i} * kSecond / 10, i % 20 == 0 ? "[1]" : "")
                     .get());
    rec.flush();
}

// The name of the segment that starts `seconds` after kStart.
std::string segment_at(int seconds) {
    const int at = 40 + seconds;  // kStart is 05:46:40
    char text[32];
    std::snprintf(text, sizeof text, "20251206-05%02d%02d-000.ts", 46 + at / 60, at % 60);
    return text;
}

// Every segment left plays, none is empty, no .part is left, and every record file has its segment and
// whole lines.
void expect_only_playable_segments(const std::string& dir) {
    EXPECT_TRUE(files(dir, {".part"}).empty());
    const auto segments = files(dir, {".ts"});
    for (const auto& name : segments) {
        SCOPED_TRACE(name);
        EXPECT_GT(std::filesystem::file_size(dir + "/" + name), 0u);
        const auto p = probe(dir + "/" + name);
        EXPECT_GT(p.video_packets, 0);
        EXPECT_EQ(p.codecs, std::vector<std::string>{"h264"}) << p.errors;
    }
    for (const auto& name : files(dir, {".jsonl"})) {
        const std::string segment = name.substr(0, name.size() - 6) + ".ts";
        EXPECT_NE(std::find(segments.begin(), segments.end(), segment), segments.end()) << name;
        for (const auto& line : lines(dir + "/" + name))
            EXPECT_TRUE(line.starts_with("{\"time\":") && line.ends_with(",\"record\":1}"))
                << name << ": " << line;
    }
}

// The "N drops" of every statistics line, in order.
std::vector<long long> stats_drops(LogCapture& log) {
    static const std::regex drops(R"(Recorder '\w+': .* (\d+) drops)");
    std::vector<long long> out;
    std::smatch m;
    for (const auto& line : log.lines())
        if (std::regex_search(line, m, drops)) out.push_back(std::stoll(m[1]));
    return out;
}

TEST(RecorderDisk, AFreeSpaceFloorRemovesTheOldestSegmentsBeforeTheDiskFills) {
    TempDir tmp;
    const auto gop = encode_video(ZARN_CODEC_H264, 160, 120, 20);
    ASSERT_EQ(gop.size(), 20u);
    size_t gop_bytes = 0;
    for (const auto& c : gop) gop_bytes += c.payload.size() + c.config.size();
    // Room above the floor for about four segments.
    const uint64_t floor = 8 * kMiB;
    auto disk = std::make_shared<FakeDisk>(floor + 4 * gop_bytes * 3 / 2);
    auto s = small_segments(tmp.path(), floor);
    s.space = disk;
    LogCapture log;
    long long closed = 0;
    {
        Recorder rec("cam1", s);
        rec.start();
        feed(rec, gop, 0, 400);  // 40 s: twenty segments
        closed = rec.counters().segments.load();
    }
    EXPECT_EQ(log.count("recording stopped"), 0u);
    const auto segments = files(tmp.path(), {".ts"});
    ASSERT_GE(segments.size(), 2u);
    EXPECT_LT(segments.size(), 8u);
    EXPECT_GE(closed, 19);
    // The newest are the ones kept.
    for (size_t i = 0; i < segments.size(); ++i)
        EXPECT_EQ(segments[i], segment_at(38 - 2 * static_cast<int>(segments.size() - 1 - i)));
    EXPECT_GE(disk->usage(tmp.path())->free + 2 * gop_bytes, floor);
    expect_only_playable_segments(tmp.path());
}

TEST(RecorderDisk, ADiskWithoutRoomStopsRecordingOnceAndResumesOnce) {
    TempDir tmp;
    const auto gop = encode_video(ZARN_CODEC_H264, 160, 120, 20);
    ASSERT_EQ(gop.size(), 20u);
    auto disk = std::make_shared<FakeDisk>(uint64_t{64} << 30);
    auto s = small_segments(tmp.path(), kMiB);
    s.space = disk;
    LogCapture log;
    {
        Recorder rec("cam2", s);
        rec.start();
        feed(rec, gop, 0, 100);
        disk->force_free(4096);  // another program filled the disk
        feed(rec, gop, 100, 200);
        EXPECT_EQ(log.count("Recorder 'cam2': recording stopped: less than"), 1u);
        disk->force_free(kMiB + kMiB / 2);  // above the floor, not yet by the margin
        feed(rec, gop, 200, 240);
        disk->force_free(-1);
        feed(rec, gop, 240, 300);
        EXPECT_EQ(rec.counters().unwritten.load(), 140);
        EXPECT_EQ(rec.counters().drops.load(), 0);
    }
    EXPECT_EQ(log.count("recording stopped"), 1u);
    EXPECT_EQ(log.count("Recorder 'cam2': recording resumed in " + tmp.path()), 1u);
    // The frames the disk did not take are the statistics' drops.
    const auto drops = stats_drops(log);
    ASSERT_FALSE(drops.empty());
    long long total = 0;
    for (const long long d : drops) total += d;
    EXPECT_EQ(total, 140);
    // 0-10 s and 24-30 s: five segments and three.
    EXPECT_EQ(files(tmp.path(), {".ts"}).size(), 8u);
    expect_only_playable_segments(tmp.path());
}

TEST(RecorderDisk, RetentionCountsOnlyRealSegments) {
    TempDir tmp;
    const auto gop = encode_video(ZARN_CODEC_H264, 160, 120, 20);
    // Empty files an earlier version left on a full disk, named after the segments to come.
    for (const char* name : {"20301206-054640-000.ts", "20301206-054641-000.ts",
                             "20301206-054642-000.ts.part", "20301206-054642-000.jsonl"})
        write_file(tmp / name, "");
    auto s = small_segments(tmp.path(), 0);
    s.keep = 3;
    {
        Recorder rec("cam3", s);
        rec.start();
        feed(rec, gop, 0, 200);
    }
    EXPECT_EQ(files(tmp.path(), {".ts", ".part"}),
              (std::vector<std::string>{"20251206-054654-000.ts", "20251206-054656-000.ts",
                                        "20251206-054658-000.ts"}));
    expect_only_playable_segments(tmp.path());
}

TEST(RecorderDisk, FreeFloorSettings) {
    struct Row {
        const char* text;
        std::optional<uint64_t> bytes;  // on a 100 GiB disk
    };
    const Row rows[] = {
        {"0", 0},
        {"1048576", kMiB},
        {"512K", 512 * 1024},
        {"200M", 200 * kMiB},
        {"1g", 1024 * kMiB},
        {"5%", uint64_t{5} << 30},
        {"100%", uint64_t{100} << 30},
        {"", {}},
        {"G", {}},
        {"1.5G", {}},
        {"101%", {}},
        {"-1", {}},
        {"1GB", {}},
        {"99999999999999999999", {}},
        {"20000000T", {}},
    };
    const DiskUsage disk{0, uint64_t{100} << 30};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto floor = zarn::recorder::parse_free_floor(row.text);
        ASSERT_EQ(floor.has_value(), row.bytes.has_value());
        if (floor) {
            EXPECT_EQ(floor->of(disk), *row.bytes);
        }
    }
    EXPECT_EQ(FreeFloor{}.of(disk), 1024 * kMiB);  // the default
}

// A real filesystem of 4 MiB: the recorder runs in a child process with a tmpfs mounted in a mount namespace
// of its own (root only), so nothing outside the test sees it.
const char* kSmallDisk = "ZARN_TEST_SMALL_DISK";

class RecorderSmallDisk : public ::testing::TestWithParam<const char*> {};

TEST_P(RecorderSmallDisk, Fills) {
    const char* dir = std::getenv(kSmallDisk);
    if (dir) GTEST_SKIP() << "run inside the mount namespace";
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    TempDir tmp;
    const std::string mount = tmp / "disk";
    std::filesystem::create_directories(mount);
    const std::string filter = std::string("--gtest_filter=RecorderSmallDiskInside.") + GetParam();
    const auto r = run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                        "mount -t tmpfs -o size=4m zarn-test \"$0\" && exec \"$1\" \"$2\"", mount,
                        std::filesystem::read_symlink("/proc/self/exe").string(), filter},
                       tmp.path(), {{kSmallDisk, mount}}, std::chrono::milliseconds(120000));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Tmpfs, RecorderSmallDisk, ::testing::Values("Full", "Floor"),
                         [](const auto& info) { return std::string(info.param); });

class RecorderSmallDiskInside : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* dir = std::getenv(kSmallDisk);
        if (!dir) GTEST_SKIP() << "runs in the mount namespace of RecorderSmallDisk";
        disk_ = dir;
    }
    std::string disk_;
};

// No floor: the disk fills up. One ERROR, nothing empty or unreadable left, the frames not written are
// drops; room made by another program lets recording resume with one NOTICE.
// The audit log on the same disk keeps what is pushed meanwhile.
TEST_F(RecorderSmallDiskInside, Full) {
    const auto gop = encode_video(ZARN_CODEC_H264, 160, 120, 20);
    const std::string audit = disk_ + "/audit.db";
    ASSERT_EQ(zarn_auditlog_open(audit.c_str()), 0);
    write_file(disk_ + "/filler", std::string(4 * kMiB - 256 * 1024, 'x'));
    const std::string dir = disk_ + "/recordings/cam4";
    LogCapture log;
    {
        Recorder rec("cam4", small_segments(dir, 0));
        rec.start();
        feed(rec, gop, 0, 600);
        EXPECT_EQ(log.count("Recorder 'cam4': recording stopped: "), 1u);
        EXPECT_GT(rec.counters().unwritten.load(), 0);
        expect_only_playable_segments(dir);
        for (const char* context :
             {"a7e1c3f0-0000-4000-8000-000000000001", "a7e1c3f0-0000-4000-8000-000000000002"}) {
            zarn_auditentry* entry = zarn_auditentry_alloc("cam4", 47, context, nullptr);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(zarn_auditlog_push(entry), 0);
            ao2_ref(entry, -1);
        }
        zarn_auditlog_flush();
        std::filesystem::remove(disk_ + "/filler");
        feed(rec, gop, 600, 700);
    }
    zarn_auditlog_flush();
    zarn_auditlog_close();
    EXPECT_EQ(zarn::audit::list_entries(audit).size(), 2u);
    EXPECT_EQ(log.count("recording stopped"), 1u);
    EXPECT_EQ(log.count("Recorder 'cam4': recording resumed"), 1u);
    long long total = 0;
    for (const long long d : stats_drops(log)) total += d;
    EXPECT_GT(total, 0);
    expect_only_playable_segments(dir);
    EXPECT_FALSE(files(dir, {".ts"}).empty());
}

// A floor of 3 MiB on the 4 MiB disk: the oldest segments go, recording never stops.
TEST_F(RecorderSmallDiskInside, Floor) {
    const auto gop = encode_video(ZARN_CODEC_H264, 160, 120, 20);
    const std::string dir = disk_ + "/recordings/cam5";
    LogCapture log;
    long long closed = 0;
    {
        Recorder rec("cam5", small_segments(dir, 3 * kMiB));
        rec.start();
        feed(rec, gop, 0, 2000);
        closed = rec.counters().segments.load();
    }
    EXPECT_EQ(log.count("recording stopped"), 0u);
    const auto kept = files(dir, {".ts"});
    EXPECT_GE(kept.size(), 1u);
    EXPECT_LT(static_cast<long long>(kept.size()), closed);
    EXPECT_EQ(kept.back(), segment_at(198));  // the newest
    expect_only_playable_segments(dir);
}

}  // namespace
}  // namespace zarn::test
