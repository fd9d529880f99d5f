// End to end: `zarn klv FILE|-` decodes local sets through the URL camera plug-in and prints one JSON object
// a line.
#include <gtest/gtest.h>
#include <jansson.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "klv_fixtures.hpp"
#include "subprocess.hpp"

namespace {

using zarn::test::Bytes;

std::string fixture(const std::string& name) {
    return std::string(ZARN_SHARED_DIR) + "/fixtures/klv/" + name;
}

struct JsonDeleter {
    void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonDeleter>;

class KlvCommand : public ::testing::Test {
  protected:
    zarn::test::RunResult klv(const std::string& file) {
        return zarn::test::run({ZARN_BIN, "klv", file}, tmp.path());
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
            json_error_t error;
            parsed.emplace_back(json_loads(line.c_str(), 0, &error));
            EXPECT_TRUE(parsed.back()) << error.text << " in " << line;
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
    EXPECT_NE(help.out.find("Usage: zarn klv FILE|-"), std::string::npos);
    const auto none = zarn::test::run({ZARN_BIN, "klv"}, tmp.path());
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("Usage: zarn klv FILE|-"), std::string::npos);
}

}  // namespace
