// End to end: the URL camera plug-in's CLI command "klv decode FILE|-|URL" and its alias `zarn klv` decode
// local sets and print one JSON object a line, as the input arrives.
#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "json.hpp"
#include "klv_fixtures.hpp"
#include "subprocess.hpp"

namespace {

using zarn::test::Bytes;

std::string fixture(const std::string& name) {
    return std::string(ZARN_FIXTURES_DIR) + "/klv/" + name;
}

// Standard error without FFmpeg's own notes (lines in brackets such as "[mpegts @ 0x...] ...").
std::string without_ffmpeg_notes(const std::string& err) {
    static const std::regex note(R"(\[[a-z0-9_]+ @ 0x[0-9a-f]+\][^\n]*\n)");
    return std::regex_replace(err, note, "");
}

using zarn::test::Json;
using namespace std::chrono_literals;

class KlvCommand : public ::testing::Test {
  protected:
    zarn::test::RunResult klv(const std::string& file) {
        return zarn::test::run({ZARN_BIN, "klv", file}, tmp.path());
    }
    zarn::test::RunResult cli_decode(const std::string& file) {
        return zarn::test::run({ZARN_BIN, "cli", "klv", "decode", file}, tmp.path());
    }
    // Feeds the file on standard input.
    zarn::test::RunResult klv_stdin(const std::string& file) {
        return zarn::test::run(
            {"/bin/sh", "-c", std::string("exec '") + ZARN_BIN + "' klv - < '" + file + "'"}, tmp.path());
    }
    std::string write(const std::string& name, const Bytes& data) {
        const std::string path = tmp / name;
        zarn::test::write_file(path, std::string(data.begin(), data.end()));
        return path;
    }
    static std::vector<Json> lines(const std::string& out) {
        std::vector<Json> parsed;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            parsed.push_back(zarn::test::parse_json(line));
            EXPECT_TRUE(parsed.back()) << "not JSON: " << line;
        }
        return parsed;
    }
    static json_t* item(const Json& line, const char* tag) {
        return json_object_get(json_object_get(line.get(), "items"), tag);
    }
    static std::vector<std::string> def_list(const Json& line) {
        json_t* def = json_object_get(
            json_object_get(
                json_object_get(
                    json_object_get(json_object_get(json_object_get(line.get(), "record"), "list"), "0"),
                    "visual"),
                "opt"),
            "def");
        std::vector<std::string> names;
        for (size_t i = 0; i < json_array_size(def); ++i)
            names.emplace_back(json_string_value(json_array_get(def, i)));
        return names;
    }

    zarn::test::TempDir tmp;
};

TEST_F(KlvCommand, AnnexExample) {
    const auto r = klv(fixture("st0902_dynamic_constant.bin"));
    ASSERT_EQ(r.code, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 1u);
    const Json& line = out[0];
    EXPECT_EQ(json_integer_value(json_object_get(line.get(), "rc")), 228);
    EXPECT_EQ(json_integer_value(item(line, "2")), 1231798102000000);
    EXPECT_STREQ(json_string_value(item(line, "3")), "Mission 12");
    EXPECT_EQ(json_integer_value(item(line, "65")), 6);
    EXPECT_NEAR(json_real_value(item(line, "13")), 60.176822967, 1e-9);
    EXPECT_NEAR(json_real_value(item(line, "24")), 29.157890123, 1e-9);
    // Floats print with the digits that read back to the same single-precision value.
    EXPECT_EQ(static_cast<float>(json_real_value(item(line, "5"))), 159.974365234375f);
    EXPECT_EQ(def_list(line), (std::vector<std::string>{"Bounding box", "Geo", "Angles"}));
}

TEST_F(KlvCommand, BadChecksumAndShortSetOnStandardInput) {
    const Bytes both = [] {
        Bytes b = zarn::test::read_binary(fixture("st0902_dynamic_constant_badsum.bin"));
        const Bytes s = zarn::test::read_binary(fixture("short_set.bin"));
        b.insert(b.end(), s.begin(), s.end());
        return b;
    }();
    const auto r = klv_stdin(write("two.klv", both));
    ASSERT_EQ(r.code, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(json_integer_value(json_object_get(out[0].get(), "rc")), -5);
    EXPECT_EQ(json_object_size(json_object_get(out[0].get(), "items")), 25u);
    EXPECT_TRUE(json_is_object(json_object_get(out[0].get(), "record")));
    EXPECT_EQ(json_integer_value(json_object_get(out[1].get(), "rc")), 44);
    EXPECT_TRUE(json_is_null(json_object_get(out[1].get(), "record")));
}

TEST_F(KlvCommand, TransportStreamSets) {
    Bytes all;
    for (const Bytes& packet : zarn::test::data_stream_packets(fixture("h264_klv.ts")))
        all.insert(all.end(), packet.begin(), packet.end());
    const auto r = klv(write("h264.klv", all));
    ASSERT_EQ(r.code, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 30u);
    for (const Json& line : out) {
        EXPECT_EQ(json_integer_value(json_object_get(line.get(), "rc")), -6);
        EXPECT_EQ(json_object_size(json_object_get(line.get(), "items")), 90u);
        EXPECT_EQ(def_list(line), (std::vector<std::string>{"Bounding box", "Geo", "Air speed",
                                                            "Air temperature", "Wind speed"}));
    }
}

// An MPEG-TS file goes through the demultiplexer: the same sets as the raw data stream above, each led by its
// stream index and packet time. The fixture's KLV is asynchronous (no time of its own), so a set takes the
// time of the video packet before it: null before the first, then increasing with the frames.
TEST_F(KlvCommand, TransportStreamFilesAreDemultiplexed) {
    for (const char* name : {"h264_klv.ts", "h265_klv.ts"}) {
        SCOPED_TRACE(name);
        const auto r = klv(fixture(name));
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(without_ffmpeg_notes(r.err), "");
        const auto out = lines(r.out);
        ASSERT_EQ(out.size(), 30u);
        json_int_t previous = -1;
        size_t timed = 0;
        for (const Json& line : out) {
            EXPECT_EQ(json_integer_value(json_object_get(line.get(), "stream")), 1);
            EXPECT_EQ(json_integer_value(json_object_get(line.get(), "rc")), -6);
            EXPECT_EQ(json_object_size(json_object_get(line.get(), "items")), 90u);
            json_t* time = json_object_get(line.get(), "packet_time_us");
            ASSERT_NE(time, nullptr);
            if (json_is_null(time)) {
                EXPECT_EQ(timed, 0u) << "an untimed set after timed ones";
                continue;
            }
            ++timed;
            EXPECT_GT(json_integer_value(time), previous);
            previous = json_integer_value(time);
        }
        // 30 frames at 30 fps: the last set comes about a second after the first timed one.
        EXPECT_GE(timed, 25u);
        EXPECT_NEAR(static_cast<double>(previous), 29 * 1e6 / 30, 2e5);
        EXPECT_EQ(def_list(out.back()), (std::vector<std::string>{"Bounding box", "Geo", "Air speed",
                                                                  "Air temperature", "Wind speed"}));
        // --count stops early, on a file as on a stream.
        const auto three = zarn::test::run({ZARN_BIN, "klv", "--count", "3", fixture(name)}, tmp.path());
        EXPECT_EQ(three.code, 0) << three.err;
        EXPECT_EQ(lines(three.out).size(), 3u);
    }
}

// A file that looks like MPEG-TS but holds no KLV data stream, or nothing readable, fails with a message.
TEST_F(KlvCommand, TransportStreamWithoutKlvFails) {
    Bytes null_packets;
    for (int i = 0; i < 8; ++i) {
        Bytes packet(188, 0xFF);
        packet[0] = 0x47;
        packet[1] = 0x1F;
        packet[3] = 0x10;
        null_packets.insert(null_packets.end(), packet.begin(), packet.end());
    }
    const std::string file = write("null.ts", null_packets);
    const auto r = klv(file);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("zarn klv: '" + file + "' holds no KLV data stream"), std::string::npos) << r.err;

    const auto bad_url = klv("http://127.0.0.1:1/none.ts");
    EXPECT_EQ(bad_url.code, 1);
    EXPECT_NE(bad_url.err.find("zarn klv: cannot open 'http://127.0.0.1:1/none.ts': "), std::string::npos)
        << bad_url.err;

    const auto bad_count = zarn::test::run({ZARN_BIN, "klv", "--count", "x", file}, tmp.path());
    EXPECT_EQ(bad_count.code, 2);
    EXPECT_NE((bad_count.out + bad_count.err).find("Usage: klv decode [--count N]"), std::string::npos)
        << bad_count.out << bad_count.err;
}

// Byte strings become JSON text whatever their bytes; 64-bit integers keep every digit.
TEST_F(KlvCommand, ByteStringsAndWideIntegers) {
    using zarn::test::KlvItem;
    const Bytes name = {'a', '"', 'b', '\\', 'c', 0x01, 0xFF, 0xC3, 0xA9, 0x00};
    const Bytes set = zarn::test::local_set({zarn::test::time_stamp(),
                                             {3, name},
                                             {72, zarn::test::be64(0xFFFFFFFFFFFFFFFFull)},
                                             zarn::test::version()});
    const auto r = klv(write("text.klv", set));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(R"("3":"a\"b\\c\u0001\u00ffé\u0000")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("72":18446744073709551615)"), std::string::npos) << r.out;
}

TEST_F(KlvCommand, BadInputFailsWithAMessage) {
    const Bytes annex = zarn::test::read_binary(fixture("st0902_dynamic_constant.bin"));
    Bytes good_then_cut = zarn::test::read_binary(fixture("short_set.bin"));
    good_then_cut.insert(good_then_cut.end(), annex.begin(), annex.begin() + 100);
    struct Case {
        std::string file;
        std::string message;
        size_t lines;
    };
    const Case cases[] = {
        {tmp / "missing.klv", "zarn klv: cannot open '" + tmp / "missing.klv" + "'", 0},
        {write("empty.klv", {}), "holds no local set", 0},
        {tmp.path(), "zarn klv: cannot read '" + tmp.path() + "': Is a directory", 0},
        {write("garbage.klv", zarn::test::text("not a local set at all")),
         "offset 0: not a MISB ST 0601 local set", 0},
        {write("cut.klv", good_then_cut), "offset 44: truncated local set (210 bytes declared, 82 available)",
         1},
        {write("key.klv", Bytes(annex.begin(), annex.begin() + 8)), "offset 0: truncated local set", 0},
        {write("huge.klv",
               [&] {
                   Bytes b = good_then_cut;
                   b.resize(44 + 16);
                   for (uint8_t byte : {0x84, 0x01, 0x00, 0x00, 0x01}) b.push_back(byte);
                   return b;
               }()),
         "offset 44: bad local set length (16777217 bytes declared, more than 16777216)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto r = klv(c.file);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(lines(r.out).size(), c.lines);
    }
}

TEST_F(KlvCommand, Usage) {
    const auto help = zarn::test::run({ZARN_BIN, "klv", "--help"}, tmp.path());
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Usage: zarn klv [--count N] [--timeout SECONDS] FILE|-|URL"), std::string::npos);
    const auto none = zarn::test::run({ZARN_BIN, "klv"}, tmp.path());
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("Usage: zarn klv [--count N] [--timeout SECONDS] FILE|-|URL"), std::string::npos);
}

// The record's time is the clock's when the set is decoded: two runs differ there only.
std::string without_record_time(const std::string& out) {
    static const std::regex pts(R"("pts":"[0-9.]+")");
    return std::regex_replace(out, pts, R"("pts":"")");
}

// Standard error without the host's log lines (`zarn cli` reports the plug-ins it loads; `zarn klv` keeps
// quiet about them).
std::string without_log_lines(const std::string& err) {
    static const std::regex log_line(R"(\[\d{4}-\d\d-\d\d [0-9:.]+\] [A-Z]+\[\d+\] [^\n]*\n)");
    return std::regex_replace(err, log_line, "");
}

// `zarn klv` is the plug-in's command under another name: the same lines and the same messages, on every KLV
// fixture and on bad input. The exit codes differ only in kind: 1 from `zarn klv`, the CLI's failure code 2
// from `zarn cli`.
TEST_F(KlvCommand, AliasAndCliCommandPrintTheSame) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(ZARN_FIXTURES_DIR) + "/klv"))
        files.push_back(entry.path().string());
    ASSERT_GE(files.size(), 3u);
    files.push_back(write("garbage.klv", zarn::test::text("not a local set at all")));
    files.push_back(tmp / "missing.klv");
    size_t decoded = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const auto alias = klv(file);
        const auto cli = cli_decode(file);
        EXPECT_EQ(without_record_time(alias.out), without_record_time(cli.out));
        EXPECT_EQ(alias.err, without_log_lines(cli.err));
        EXPECT_EQ(alias.err, without_log_lines(alias.err));
        if (alias.code == 0) {
            EXPECT_EQ(cli.code, 0);
            EXPECT_FALSE(alias.out.empty());
            ++decoded;
        } else {
            EXPECT_EQ(alias.code, 1);
            EXPECT_EQ(cli.code, 2);
            EXPECT_NE(alias.err.find("zarn klv: "), std::string::npos);
        }
    }
    EXPECT_GE(decoded, 3u);
}

TEST_F(KlvCommand, WithoutThePluginTheAliasNamesWhatIsMissing) {
    // The runner looks for its plug-ins in the modules folder beside its own folder: an empty one here.
    const std::string bin = tmp / "bin/zarn";
    std::filesystem::create_directories(tmp / "bin");
    std::filesystem::create_directories(tmp / "modules");
    std::filesystem::copy_file(ZARN_BIN, bin);
    const auto r = zarn::test::run({bin, "klv", fixture("short_set.bin")}, tmp.path());
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("mod_urlcam"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'" + std::filesystem::weakly_canonical(tmp / "modules").string() + "'"),
              std::string::npos)
        << r.err;
}

// `zarn klv -` with its standard input held here and its output read as it is written: each set written shows
// up as its line before the next set is written, and a set written in two pieces shows up once whole.
std::string bytes_text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(KlvCommand, EachSetIsPrintedAsSoonAsItArrives) {
    const Bytes annex = zarn::test::read_binary(fixture("st0902_dynamic_constant.bin"));
    const Bytes short_set = zarn::test::read_binary(fixture("short_set.bin"));
    zarn::test::Process klv({ZARN_BIN, "klv", "-"}, tmp.path(),
                            zarn::test::ProcessOptions{.env = {}, .stdin_pipe = true});
    zarn::test::OutputLines lines(klv);
    // The limit only keeps a broken build from hanging the test: a line is there long before.
    const auto next_line = [&lines] { return lines.next(60s).value_or("<none>"); };
    ASSERT_TRUE(klv.running()) << klv.err();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(klv.write_stdin(bytes_text(short_set)));
        const std::string first = next_line();
        EXPECT_NE(first.find("\"rc\":44,"), std::string::npos) << first;
        // A set in two writes: its line once the second piece is in.
        ASSERT_TRUE(klv.write_stdin(bytes_text(Bytes(annex.begin(), annex.begin() + 100))));
        ASSERT_TRUE(klv.write_stdin(bytes_text(Bytes(annex.begin() + 100, annex.end()))));
        const std::string second = next_line();
        EXPECT_NE(second.find("\"rc\":228,"), std::string::npos) << second;
    }
    klv.close_stdin();
    EXPECT_EQ(lines.next(60s), std::nullopt);
    EXPECT_FALSE(lines.pending());
    EXPECT_EQ(klv.wait(), 0) << klv.err();
}

}  // namespace
