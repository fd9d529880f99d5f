// Builds the KLV analytics record. The texts are the record's fixed template; numbers go through the fast
// fixed-point formatter, which prints exactly what printf would.
#include "klv_record.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>

#include "fixed_format.hpp"

namespace zarn::urlcam {
namespace {

constexpr std::string_view kDegree = "\\u00B0";
constexpr std::string_view kCelsius = "\\u2103";
constexpr std::string_view kLabelSeparator = ": ";

enum Tag : int {
    kYaw = 5,
    kPitch = 6,
    kRoll = 7,
    kTrueAirspeed = 8,
    kIndicatedAirspeed = 9,
    kSensorLatitude = 13,
    kSensorLongitude = 14,
    kSensorAltitude = 15,
    kFrameCenterLatitude = 23,
    kFrameCenterLongitude = 24,
    kWindSpeed = 36,
    kAirTemperature = 39,
    kTargetLatitude = 40,
    kTargetLongitude = 41,
    kAlternateLatitude = 67,
    kAlternateLongitude = 68,
    kAlternateAltitude = 69,
};

// A numeric value of an item of any kind; byte strings and non-finite values count as absent, so that nothing
// but a JSON number reaches the record.
std::optional<double> number(const klv_item* item) {
    if (!item) return std::nullopt;
    const klv_value& v = item->value;
    double d = 0;
    switch (v.kind) {
        case KLV_UINT8:
            d = v.v.u8;
            break;
        case KLV_UINT16:
            d = v.v.u16;
            break;
        case KLV_UINT32:
            d = v.v.u32;
            break;
        case KLV_UINT64:
            d = static_cast<double>(v.v.u64);
            break;
        case KLV_INT8:
            d = v.v.i8;
            break;
        case KLV_INT16:
            d = v.v.i16;
            break;
        case KLV_INT32:
            d = v.v.i32;
            break;
        case KLV_INT64:
            d = static_cast<double>(v.v.i64);
            break;
        case KLV_FLOAT:
            d = v.v.f;
            break;
        case KLV_DOUBLE:
            d = v.v.d;
            break;
        default:
            return std::nullopt;
    }
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// The integer of an item holding an integer kind (air speed, temperature).
std::optional<long long> integer(const klv_item* item) {
    if (!item) return std::nullopt;
    const klv_value& v = item->value;
    switch (v.kind) {
        case KLV_UINT8:
            return v.v.u8;
        case KLV_UINT16:
            return v.v.u16;
        case KLV_UINT32:
            return v.v.u32;
        case KLV_INT8:
            return v.v.i8;
        case KLV_INT16:
            return v.v.i16;
        case KLV_INT32:
            return v.v.i32;
        default:
            return std::nullopt;
    }
}

const char* text_or_empty(const char* text) {
    return text ? text : "";
}

struct Position {
    double latitude;
    double longitude;
    std::optional<double> altitude;
    int altitude_tag;  // FieldMap row of the altitude (label and unit)
};

struct AirSpeed {
    long long value;
    int tag;
};

struct Angles {
    double yaw, pitch, roll;
};

// The first complete pair wins: sensor, alternate platform (both with altitude), target, frame center.
std::optional<Position> choose_position(const klv_item* const* items) {
    struct Source {
        int latitude, longitude, altitude;
    };
    static constexpr Source kSources[] = {
        {kSensorLatitude, kSensorLongitude, kSensorAltitude},
        {kAlternateLatitude, kAlternateLongitude, kAlternateAltitude},
        {kTargetLatitude, kTargetLongitude, -1},
        {kFrameCenterLatitude, kFrameCenterLongitude, -1},
    };
    for (const Source& s : kSources) {
        const auto lat = number(items[s.latitude]);
        const auto lon = number(items[s.longitude]);
        if (!lat || !lon) continue;
        Position p{*lat, *lon, std::nullopt, s.altitude};
        if (s.altitude >= 0) p.altitude = number(items[s.altitude]);
        return p;
    }
    return std::nullopt;
}

// True airspeed, else indicated airspeed; 0 and 255 mean no reading.
std::optional<AirSpeed> choose_air_speed(const klv_item* const* items) {
    for (int tag : {kTrueAirspeed, kIndicatedAirspeed}) {
        const auto v = integer(items[tag]);
        if (v && *v >= 1 && *v <= 254) return AirSpeed{*v, tag};
    }
    return std::nullopt;
}

std::optional<Angles> choose_angles(const klv_item* const* items) {
    const auto yaw = number(items[kYaw]), pitch = number(items[kPitch]), roll = number(items[kRoll]);
    if (!yaw || !pitch || !roll) return std::nullopt;
    return Angles{*yaw, *pitch, *roll};
}

class RecordText {
  public:
    explicit RecordText(std::string& out) : out_(out) {}

    RecordText& operator<<(std::string_view text) {
        out_.append(text);
        return *this;
    }
    RecordText& operator<<(char c) {
        out_.push_back(c);
        return *this;
    }
    // "%.<Precision>f", zero-padded to width when width > 0.
    template <int Precision>
    RecordText& fixed(double v, int width = 0) {
        append_fixed<Precision>(out_, v, width);
        return *this;
    }
    // "%0<width>d".
    RecordText& integer(long long v, int width = 0) {
        append_int(out_, v, width);
        return *this;
    }
    // A label and its separator, or nothing for a row without a label.
    RecordText& label(const char* text) {
        if (text) out_.append(text).append(kLabelSeparator);
        return *this;
    }
    // "%s%05.1f" with the sign inside the five characters, as printf writes a negative value: -5 gives
    // "-05.0", 5 gives "005.0".
    RecordText& signed_angle(double v) {
        if (v < 0) {
            out_.push_back('-');
            return fixed<1>(-v, 4);
        }
        return fixed<1>(v, 5);
    }

  private:
    std::string& out_;
};

void append_time(RecordText& text, int64_t time_us) {
    using namespace std::chrono;
    const auto us = sys_time<microseconds>(microseconds(time_us));
    const auto day = floor<days>(us);
    const year_month_day date(day);
    const hh_mm_ss clock(floor<microseconds>(us - day));
    text.integer(static_cast<int>(date.year()), 4)
            .integer(static_cast<unsigned>(date.month()), 2)
            .integer(static_cast<unsigned>(date.day()), 2)
            .integer(clock.hours().count(), 2)
            .integer(clock.minutes().count(), 2)
            .integer(clock.seconds().count(), 2)
        << '.';
    text.integer(clock.subseconds().count(), 6);
}

}  // namespace

bool append_klv_record(std::string& out, char prefix, const klv_item* const* items, int64_t time_us) {
    const auto position = choose_position(items);
    const auto air_speed = choose_air_speed(items);
    const auto angles = choose_angles(items);
    const auto wind = number(items[kWindSpeed]);
    const auto temperature = integer(items[kAirTemperature]);
    if (!position && !air_speed && !items[kYaw] && !items[kPitch] && !items[kRoll] && !items[kWindSpeed] &&
        !items[kAirTemperature])
        return false;

    out.reserve(out.size() + 1024);
    RecordText text(out);
    text
        << prefix
        << R"({"kind":"KLV","vae":"klv","ver":6,"type":"result","list":{"0":{"trig":false,"visual":{"opt":{"def":["Bounding box")";
    if (position) text << R"(,"Geo")";
    if (angles) text << R"(,"Angles")";
    if (air_speed) text << R"(,"Air speed")";
    if (temperature) text << R"(,"Air temperature")";
    if (wind) text << R"(,"Wind speed")";
    text << R"(],"box":[0,0,0,0])";

    // The signed six-decimal texts of the position appear twice: in the geo point and in the Geo section.
    std::string lat6, lon6, alt6;
    if (position) {
        append_fixed<6>(lat6, position->latitude);
        append_fixed<6>(lon6, position->longitude);
        if (position->altitude) append_fixed<6>(alt6, *position->altitude);
        text << R"(,"geo":[)" << lat6 << ',' << lon6;
        if (position->altitude) text << ',' << alt6;
        text << ']';
    }
    text << R"(},"Bounding box":[{"box":[0,0,0,0]}])";

    if (position) {
        text << R"(,"Geo":[{"text":[")";
        text.fixed<5>(std::fabs(position->latitude), 9) << (position->latitude > 0 ? "N" : "S") << R"(",")";
        text.fixed<5>(std::fabs(position->longitude), 9) << (position->longitude > 0 ? "E" : "W") << '"';
        const field_def& row = FieldMap[position->altitude_tag < 0 ? 0 : position->altitude_tag];
        if (position->altitude) {
            text << R"(,")";
            text.label(row.label).fixed<1>(*position->altitude) << text_or_empty(row.unit) << '"';
        }
        text << R"(],"lat":[")" << lat6 << R"("],"lng":[")" << lon6 << '"';
        if (position->altitude) text << R"(],"alt":[")" << alt6 << '"';
        text << "]}]";
    }

    if (angles) {
        text << R"(,"Angles":[{"text":[")";
        text.label("Yaw").fixed<1>(angles->yaw, 5) << kDegree << R"(",")";
        text.label("Pitch").signed_angle(angles->pitch) << kDegree << R"(",")";
        text.label("Roll").signed_angle(angles->roll) << kDegree << R"("],"yaw":[")";
        text.fixed<6>(angles->yaw) << R"("],"pitch":[")";
        text.fixed<6>(angles->pitch) << R"("],"roll":[")";
        text.fixed<6>(angles->roll) << R"("]}])";
    }

    if (air_speed) {
        const field_def& row = FieldMap[air_speed->tag];
        text << R"(,"Air speed":[{"speed":[")";
        text.integer(air_speed->value) << R"("],"text":")";
        text.label(row.label).integer(air_speed->value, 3) << text_or_empty(row.unit) << R"("}])";
    }

    if (wind) {
        text << R"(,"Wind speed":[{"speed":[")";
        text.fixed<6>(*wind) << R"("],"text":")";
        text.label("Wind").fixed<1>(*wind, 5) << "m/s"
                                              << R"("}])";
    }

    if (temperature) {
        text << R"(,"Air temperature":[{"t":[")";
        text.integer(*temperature) << R"("],"text":")";
        text.integer(*temperature) << kCelsius << R"("}])";
    }

    text << R"(}}},"pts":")";
    append_time(text, time_us);
    text << R"("})";
    return true;
}

}  // namespace zarn::urlcam
