// The KLV analytics record: the exact text of the worked example, the content choice, and its JSON shape.
#include <gtest/gtest.h>
#include <jansson.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "json.hpp"
#include "klv_record.hpp"

namespace {

using zarn::urlcam::append_klv_record;

// 2024-01-02T03:04:05.123456Z
constexpr int64_t kExampleTime = 1704164645123456;

// Decoded items built directly, as unpack_misb would leave them.
class ItemSet {
  public:
    ItemSet& real(int tag, double v) {
        return put(tag, KLV_DOUBLE, [&](klv_value& x) { x.v.d = v; });
    }
    ItemSet& single(int tag, float v) {
        return put(tag, KLV_FLOAT, [&](klv_value& x) { x.v.f = v; });
    }
    ItemSet& u8(int tag, uint8_t v) {
        return put(tag, KLV_UINT8, [&](klv_value& x) { x.v.u8 = v; });
    }
    ItemSet& i8(int tag, int8_t v) {
        return put(tag, KLV_INT8, [&](klv_value& x) { x.v.i8 = v; });
    }
    ItemSet& u64(int tag, uint64_t v) {
        return put(tag, KLV_UINT64, [&](klv_value& x) { x.v.u64 = v; });
    }
    // The array of 96 item pointers (null where absent), valid while this set lives unchanged.
    const klv_item* const* items() const {
        for (int tag = 0; tag < MISB_TAG_COUNT; ++tag) slots_[tag] = present_[tag] ? &storage_[tag] : nullptr;
        return slots_.data();
    }

  private:
    template <typename Fill>
    ItemSet& put(int tag, int kind, Fill fill) {
        klv_item& item = storage_[tag];
        item = klv_item{tag, 1, klv_value{kind, {}}};
        fill(item.value);
        present_[tag] = true;
        return *this;
    }
    std::array<klv_item, MISB_TAG_COUNT> storage_{};
    std::array<bool, MISB_TAG_COUNT> present_{};
    mutable std::array<const klv_item*, MISB_TAG_COUNT> slots_{};
};

ItemSet worked_example() {
    ItemSet s;
    s.real(13, 38.88976).real(14, -77.03653).single(15, 1523.4f);
    s.single(5, 90.0f).single(6, -5.0f).single(7, 2.5f);
    s.single(36, 12.5f);
    return s;
}

std::string record_of(const ItemSet& s, int64_t time = kExampleTime) {
    std::string out;
    append_klv_record(out, '[', s.items(), time);
    return out;
}

using zarn::test::Json;
using zarn::test::parse_json;

// The record text as the video frame carries it ("[" record "]"), parsed; fails the test when it is not JSON.
Json parse_record(const std::string& text) {
    Json array = parse_json(text + "]");
    EXPECT_TRUE(array) << "not JSON: " << text;
    if (!array || json_array_size(array.get()) != 1) return Json();
    return Json(json_incref(json_array_get(array.get(), 0)));
}

json_t* visual(json_t* record) {
    return json_object_get(json_object_get(json_object_get(record, "list"), "0"), "visual");
}

std::vector<std::string> def_list(json_t* record) {
    std::vector<std::string> names;
    json_t* def = json_object_get(json_object_get(visual(record), "opt"), "def");
    for (size_t i = 0; i < json_array_size(def); ++i)
        names.emplace_back(json_string_value(json_array_get(def, i)));
    return names;
}

// Texts of section[0].member (an array of texts, or one text).
std::vector<std::string> texts(json_t* record, const char* section, const char* member) {
    json_t* value = json_object_get(json_array_get(json_object_get(visual(record), section), 0), member);
    std::vector<std::string> out;
    if (json_is_string(value)) out.emplace_back(json_string_value(value));
    for (size_t i = 0; i < json_array_size(value); ++i)
        out.emplace_back(json_string_value(json_array_get(value, i)));
    return out;
}

size_t geo_values(json_t* record) {
    return json_array_size(json_object_get(json_object_get(visual(record), "opt"), "geo"));
}

TEST(KlvRecord, WorkedExampleText) {
    const std::string expected =
        R"([{"kind":"KLV","vae":"klv","ver":6,"type":"result","list":{"0":{"trig":false,"visual":{"opt":{)"
        R"("def":["Bounding box","Geo","Angles","Wind speed"],"box":[0,0,0,0],)"
        R"("geo":[38.889760,-77.036530,1523.400024]},"Bounding box":[{"box":[0,0,0,0]}],)"
        R"("Geo":[{"text":["038.88976N","077.03653W","Alt: 1523.4m"],)"
        R"("lat":["38.889760"],"lng":["-77.036530"],"alt":["1523.400024"]}],)"
        R"("Angles":[{"text":["Yaw: 090.0\u00B0","Pitch: -05.0\u00B0","Roll: 002.5\u00B0"],)"
        R"("yaw":["90.000000"],"pitch":["-5.000000"],"roll":["2.500000"]}],)"
        R"("Wind speed":[{"speed":["12.500000"],"text":"Wind: 012.5m/s"}]}}},"pts":"20240102030405.123456"})";
    EXPECT_EQ(record_of(worked_example()), expected);
    Json record = parse_record(expected);
    ASSERT_TRUE(record);
    // The unit escapes arrive in JSON as the degree sign.
    EXPECT_EQ(texts(record.get(), "Angles", "text")[1], "Pitch: -05.0\u00B0");
}

TEST(KlvRecord, AllSectionsInTheirOrders) {
    ItemSet s = worked_example();
    s.u8(8, 147).i8(39, -10);
    const std::string text = record_of(s);
    Json record = parse_record(text);
    ASSERT_TRUE(record);
    EXPECT_EQ(def_list(record.get()), (std::vector<std::string>{"Bounding box", "Geo", "Angles", "Air speed",
                                                                "Air temperature", "Wind speed"}));
    // The sections themselves put the wind before the temperature.
    const std::vector<std::string> sections = {"\"Geo\":[", "\"Angles\":[", "\"Air speed\":[",
                                               "\"Wind speed\":[", "\"Air temperature\":["};
    size_t last = 0;
    for (const std::string& section : sections) {
        const size_t at = text.find(section);
        ASSERT_NE(at, std::string::npos) << section;
        EXPECT_GT(at, last) << section;
        last = at;
    }
    EXPECT_EQ(texts(record.get(), "Air speed", "text"), std::vector<std::string>{"147m/s"});
    EXPECT_EQ(texts(record.get(), "Air temperature", "t"), std::vector<std::string>{"-10"});
    EXPECT_NE(text.find(R"("text":"-10\u2103")"), std::string::npos);
}

struct ChoiceCase {
    const char* name;
    ItemSet items;
    std::vector<std::string> def = {};  // empty: no record
    size_t geo = 0;                     // values of the geo point
    std::vector<std::string> geo_text = {};
    std::vector<std::string> lat = {};
    std::vector<std::string> air_speed_text = {};
};

std::vector<ChoiceCase> choice_cases() {
    const std::vector<std::string> bb = {"Bounding box"};
    const std::vector<std::string> bb_geo = {"Bounding box", "Geo"};
    std::vector<ChoiceCase> cases;
    cases.push_back({"time, version and checksum only", ItemSet().u64(2, 1).u8(65, 6), {}});
    cases.push_back({"sensor position without altitude",
                     ItemSet().real(13, 1.5).real(14, 2.5),
                     bb_geo,
                     2,
                     {"001.50000N", "002.50000E"},
                     {"1.500000"}});
    cases.push_back(
        {"sensor position wins over the alternate platform",
         ItemSet().real(13, 10).real(14, 20).single(15, 100).real(67, 30).real(68, 40).single(69, 50),
         bb_geo,
         3,
         {"010.00000N", "020.00000E", "Alt: 100.0m"},
         {"10.000000"}});
    cases.push_back({"alternate platform altitude has no label",
                     ItemSet().real(67, 30).real(68, 40).single(69, 50),
                     bb_geo,
                     3,
                     {"030.00000N", "040.00000E", "50.0m"},
                     {"30.000000"}});
    cases.push_back({"target location ignores the sensor altitude",
                     ItemSet().real(40, -33.5).real(41, -70.25).single(15, 100),
                     bb_geo,
                     2,
                     {"033.50000S", "070.25000W"},
                     {"-33.500000"}});
    cases.push_back({"an incomplete pair does not count",
                     ItemSet().real(13, 5).real(23, 6).real(24, 7),
                     bb_geo,
                     2,
                     {"006.00000N", "007.00000E"},
                     {"6.000000"}});
    cases.push_back({"zero is south and west",
                     ItemSet().real(23, 0).real(24, 0),
                     bb_geo,
                     2,
                     {"000.00000S", "000.00000W"},
                     {"0.000000"}});
    cases.push_back({"indicated airspeed when the true one reads 0",
                     ItemSet().u8(8, 0).u8(9, 40),
                     {"Bounding box", "Air speed"},
                     0,
                     {},
                     {},
                     {"040m/s"}});
    cases.push_back({"no airspeed reading", ItemSet().u8(8, 255).u8(9, 0), {}});
    cases.push_back({"yaw and pitch without roll", ItemSet().single(5, 1).single(6, 2), bb});
    cases.push_back({"wind alone", ItemSet().single(36, 0), {"Bounding box", "Wind speed"}});
    cases.push_back({"temperature alone", ItemSet().i8(39, 0), {"Bounding box", "Air temperature"}});
    return cases;
}

TEST(KlvRecord, ContentChoice) {
    for (const ChoiceCase& c : choice_cases()) {
        SCOPED_TRACE(c.name);
        std::string out = "unchanged";
        const bool built = append_klv_record(out, '[', c.items.items(), kExampleTime);
        if (c.def.empty()) {
            EXPECT_FALSE(built);
            EXPECT_EQ(out, "unchanged");
            continue;
        }
        ASSERT_TRUE(built);
        Json record = parse_record(out.substr(std::string("unchanged").size()));
        ASSERT_TRUE(record);
        EXPECT_EQ(def_list(record.get()), c.def);
        EXPECT_EQ(geo_values(record.get()), c.geo);
        EXPECT_EQ(texts(record.get(), "Geo", "text"), c.geo_text);
        EXPECT_EQ(texts(record.get(), "Geo", "lat"), c.lat);
        EXPECT_EQ(texts(record.get(), "Air speed", "text"), c.air_speed_text);
    }
}

TEST(KlvRecord, NegativeAnglesKeepTheirSignInsideTheField) {
    ItemSet s;
    s.single(5, 0.04f).single(6, -19.96f).single(7, -0.04f);
    Json record = parse_record(record_of(s));
    ASSERT_TRUE(record);
    EXPECT_EQ(texts(record.get(), "Angles", "text"),
              (std::vector<std::string>{"Yaw: 000.0\u00B0", "Pitch: -20.0\u00B0", "Roll: -00.0\u00B0"}));
    EXPECT_EQ(texts(record.get(), "Angles", "pitch"), std::vector<std::string>{"-19.959999"});
}

TEST(KlvRecord, FollowingRecordsStartWithAComma) {
    std::string out;
    ASSERT_TRUE(append_klv_record(out, '[', worked_example().items(), kExampleTime));
    ASSERT_TRUE(append_klv_record(out, ',', worked_example().items(), kExampleTime));
    Json array = parse_json(out + "]");
    ASSERT_TRUE(array) << out;
    EXPECT_EQ(json_array_size(array.get()), 2u);
}

TEST(KlvRecord, RecordTime) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "19700101000000.000000"},
        {kExampleTime, "20240102030405.123456"},
        {1709251199999999, "20240229235959.999999"},
        {-1, "19691231235959.999999"},
        {253402300799000000, "99991231235959.000000"},
    };
    ItemSet s;
    s.single(36, 1);
    for (const auto& [time, pts] : cases) {
        Json record = parse_record(record_of(s, time));
        ASSERT_TRUE(record);
        EXPECT_STREQ(json_string_value(json_object_get(record.get(), "pts")), pts) << time;
    }
}

// Values no decoder produces (a caller may hand anything to the exported helper) still give JSON.
TEST(KlvRecord, NonFiniteValuesCountAsAbsent) {
    ItemSet s;
    s.real(13, std::numeric_limits<double>::quiet_NaN()).real(14, 1).single(36, INFINITY).i8(39, 3);
    s.real(23, 1e300).real(24, -1e300);
    Json record = parse_record(record_of(s));
    ASSERT_TRUE(record);
    EXPECT_EQ(def_list(record.get()), (std::vector<std::string>{"Bounding box", "Geo", "Air temperature"}));
}

}  // namespace
