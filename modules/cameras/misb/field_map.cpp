// The ST 0601 tag table: how each tag 0 to 95 is encoded and what it decodes to.
#include <cstddef>

#include "misb.h"

namespace {

constexpr const char* kDegree = "\\u00B0";   // JSON escape of the degree sign, kept as written
constexpr const char* kCelsius = "\\u2103";  // JSON escape of the degree Celsius sign
constexpr const char* kPercent = "%%";

constexpr klv_value float_bound(float value) {
    klv_value bound{KLV_FLOAT, {}};
    bound.v.f = value;
    return bound;
}

constexpr klv_value double_bound(double value) {
    klv_value bound{KLV_DOUBLE, {}};
    bound.v.d = value;
    return bound;
}

constexpr uint32_t width_of(klv_kind kind) {
    switch (kind) {
        case KLV_UINT8:
        case KLV_INT8:
            return 1;
        case KLV_UINT16:
        case KLV_INT16:
            return 2;
        case KLV_UINT32:
        case KLV_INT32:
        case KLV_FLOAT:
            return 4;
        case KLV_UINT64:
        case KLV_INT64:
        case KLV_DOUBLE:
            return 8;
        case KLV_BYTES:
            return 127;
    }
    return 0;
}

// A row whose raw value is kept as it is (bounds unused).
constexpr field_def raw(uint32_t tag, klv_kind kind, const char* unit = nullptr) {
    return field_def{tag,
                     static_cast<uint32_t>(kind),
                     static_cast<uint32_t>(kind),
                     width_of(kind),
                     klv_value{kind, {}},
                     klv_value{kind, {}},
                     nullptr,
                     unit};
}

// A row scaled between its bounds. Rows encoded in 32 bits carry double bounds, the others float bounds.
constexpr field_def scaled(uint32_t tag, klv_kind encoded, klv_kind decoded, double lower, double upper,
                           const char* unit, const char* label = nullptr) {
    const bool wide = encoded == KLV_UINT32 || encoded == KLV_INT32;
    return field_def{tag,
                     static_cast<uint32_t>(encoded),
                     static_cast<uint32_t>(decoded),
                     width_of(encoded),
                     wide ? double_bound(lower) : float_bound(static_cast<float>(lower)),
                     wide ? double_bound(upper) : float_bound(static_cast<float>(upper)),
                     label,
                     unit};
}

constexpr field_def latitude(uint32_t tag) {
    return scaled(tag, KLV_INT32, KLV_DOUBLE, -90, 90, kDegree);
}
constexpr field_def longitude(uint32_t tag) {
    return scaled(tag, KLV_INT32, KLV_DOUBLE, -180, 180, kDegree);
}
constexpr field_def height(uint32_t tag, const char* label = nullptr) {
    return scaled(tag, KLV_UINT16, KLV_FLOAT, -900, 19000, "m", label);
}
constexpr field_def offset_corner(uint32_t tag) {
    return scaled(tag, KLV_INT16, KLV_FLOAT, -0.075, 0.075, kDegree);
}

}  // namespace

extern "C" constexpr field_def FieldMap[MISB_TAG_COUNT] = {
    raw(1, KLV_UINT16),  // 0: repeats the checksum row
    raw(1, KLV_UINT16),  // 1 Checksum
    raw(2, KLV_UINT64),  // 2 Precision Time Stamp
    raw(3, KLV_BYTES),   // 3 Mission ID
    raw(4, KLV_BYTES),   // 4 Platform Tail Number
    scaled(5, KLV_UINT16, KLV_FLOAT, 0, 360, kDegree, "Yaw"),
    scaled(6, KLV_INT16, KLV_FLOAT, -20, 20, kDegree, "Pitch"),
    scaled(7, KLV_INT16, KLV_FLOAT, -50, 50, kDegree, "Roll"),
    raw(8, KLV_UINT8, "m/s"),  // True Airspeed
    raw(9, KLV_UINT8, "m/s"),  // Indicated Airspeed
    raw(10, KLV_BYTES),        // Platform Designation
    raw(11, KLV_BYTES),        // Image Source Sensor
    raw(12, KLV_BYTES),        // Image Coordinate System
    latitude(13),              // Sensor Latitude
    longitude(14),             // Sensor Longitude
    height(15, "Alt"),         // Sensor True Altitude
    scaled(16, KLV_UINT16, KLV_FLOAT, 0, 180, kDegree),
    scaled(17, KLV_UINT16, KLV_FLOAT, 0, 180, kDegree),
    scaled(18, KLV_UINT32, KLV_DOUBLE, 0, 360, kDegree),
    longitude(19),  // Sensor Relative Elevation Angle
    scaled(20, KLV_UINT32, KLV_DOUBLE, 0, 360, kDegree),
    scaled(21, KLV_UINT32, KLV_FLOAT, 0, 5000000, "m"),  // Slant Range
    scaled(22, KLV_UINT16, KLV_FLOAT, 0, 10000, "m"),    // Target Width
    latitude(23),                                        // Frame Center Latitude
    longitude(24),                                       // Frame Center Longitude
    height(25),                                          // Frame Center Elevation
    offset_corner(26),
    offset_corner(27),
    offset_corner(28),
    offset_corner(29),
    offset_corner(30),
    offset_corner(31),
    offset_corner(32),
    offset_corner(33),
    raw(34, KLV_UINT8),                                       // Icing Detected
    scaled(35, KLV_UINT16, KLV_FLOAT, 0, 360, kDegree),       // Wind Direction
    scaled(36, KLV_UINT8, KLV_FLOAT, 0, 100, "m/s", "Wind"),  // Wind Speed
    scaled(37, KLV_UINT16, KLV_FLOAT, 0, 5000, "mbar"),       // Static Pressure
    height(38),                                               // Density Altitude
    raw(39, KLV_INT8, kCelsius),                              // Outside Air Temperature
    latitude(40),                                             // Target Location Latitude
    longitude(41),                                            // Target Location Longitude
    height(42),                                               // Target Location Elevation
    raw(43, KLV_UINT8, "px"),                                 // Target Track Gate Width
    raw(44, KLV_UINT8, "px"),                                 // Target Track Gate Height
    scaled(45, KLV_UINT16, KLV_FLOAT, 0, 4095, "m"),          // Target Error Estimate CE90
    scaled(46, KLV_UINT16, KLV_FLOAT, 0, 4095, "m"),          // Target Error Estimate LE90
    raw(47, KLV_UINT8),                                       // Generic Flag Data
    raw(48, KLV_UINT8),                                       // Security Local Set
    scaled(49, KLV_UINT16, KLV_FLOAT, 0, 5000, "mbar"),       // Differential Pressure
    scaled(50, KLV_INT16, KLV_FLOAT, -20, 20, kDegree),       // Platform Angle of Attack
    scaled(51, KLV_INT16, KLV_FLOAT, -180, 180, "m/s"),       // Platform Vertical Speed
    scaled(52, KLV_INT16, KLV_FLOAT, -20, 20, kDegree),       // Platform Sideslip Angle
    scaled(53, KLV_UINT16, KLV_FLOAT, 0, 5000, "mbar"),       // Airfield Barometric Pressure
    height(54),                                               // Airfield Elevation
    scaled(55, KLV_UINT8, KLV_FLOAT, 0, 100, kPercent),       // Relative Humidity
    raw(56, KLV_UINT8, "m/s"),                                // Platform Ground Speed
    scaled(57, KLV_UINT32, KLV_DOUBLE, 0, 5000000, "m"),      // Ground Range
    scaled(58, KLV_UINT16, KLV_FLOAT, 0, 10000, "kg"),        // Platform Fuel Remaining
    raw(59, KLV_BYTES),                                       // Platform Call Sign
    raw(60, KLV_UINT16),                                      // Weapon Load
    raw(61, KLV_UINT16),                                      // Weapon Fired
    raw(62, KLV_UINT16),                                      // Laser PRF Code
    raw(63, KLV_UINT8, "list"),                               // Sensor Field of View Name
    scaled(64, KLV_UINT16, KLV_FLOAT, 0, 360, kDegree),       // Platform Magnetic Heading
    raw(65, KLV_UINT8),                                       // UAS LS Version Number
    raw(66, KLV_UINT8),                                       // 66
    latitude(67),                                             // Alternate Platform Latitude
    longitude(68),                                            // Alternate Platform Longitude
    height(69),                                               // Alternate Platform Altitude
    raw(70, KLV_BYTES),                                       // Alternate Platform Name
    scaled(71, KLV_UINT16, KLV_FLOAT, 0, 360, kDegree),       // Alternate Platform Heading
    raw(72, KLV_UINT64),                                      // Event Start Time
    raw(73, KLV_UINT8),                                       // RVT Local Set
    raw(74, KLV_UINT8),                                       // VMTI Local Set
    height(75),                                               // Sensor Ellipsoid Height
    height(76),                                               // Alternate Platform Ellipsoid Height
    raw(77, KLV_UINT8),                                       // Operational Mode
    height(78),                                               // Frame Center Height Above Ellipsoid
    scaled(79, KLV_INT16, KLV_FLOAT, -357, 357, "m/s"),       // Sensor North Velocity
    scaled(80, KLV_INT16, KLV_FLOAT, -357, 357, "m/s"),       // Sensor East Velocity
    raw(81, KLV_UINT8),                                       // Image Horizon Pixel Pack
    latitude(82),                                             // Corner Latitude Point 1 (full)
    longitude(83),                                            // Corner Longitude Point 1 (full)
    latitude(84),                                             // Corner Latitude Point 2 (full)
    longitude(87),                                            // 85 Corner Longitude Point 2 (full)
    latitude(88),                                             // 86 Corner Latitude Point 3 (full)
    longitude(89),                                            // 87 Corner Longitude Point 3 (full)
    latitude(82),                                             // 88 Corner Latitude Point 4 (full)
    longitude(83),                                            // 89 Corner Longitude Point 4 (full)
    latitude(90),                                             // Platform Pitch Angle (full)
    latitude(91),                                             // Platform Roll Angle (full)
    latitude(50),                                             // 92 Platform Angle of Attack (full)
    longitude(93),                                            // Platform Sideslip Angle (full)
    raw(94, KLV_UINT8),                                       // MIIS Core Identifier
    raw(95, KLV_UINT8),                                       // SAR Motion Imagery Local Set
};

namespace {

// Every stored tag equals its index except in the rows that carry another one on purpose.
constexpr bool stored_tags_as_shipped() {
    for (uint32_t i = 0; i < MISB_TAG_COUNT; ++i) {
        uint32_t expected = i;
        switch (i) {
            case 0:
                expected = 1;
                break;
            case 85:
                expected = 87;
                break;
            case 86:
                expected = 88;
                break;
            case 87:
                expected = 89;
                break;
            case 88:
                expected = 82;
                break;
            case 89:
                expected = 83;
                break;
            case 92:
                expected = 50;
                break;
            default:
                break;
        }
        if (FieldMap[i].tag != expected) return false;
    }
    return true;
}
static_assert(stored_tags_as_shipped(), "a FieldMap row is out of place");

// decode_value handles exactly these pairs of encoded and decoded kinds.
constexpr bool conversions_supported() {
    for (const field_def& row : FieldMap) {
        const auto e = row.encoded, d = row.decoded;
        const bool ok = e == d || (e == KLV_UINT16 && d == KLV_FLOAT) ||
                        (e == KLV_UINT32 && (d == KLV_FLOAT || d == KLV_DOUBLE)) ||
                        (e == KLV_INT16 && d == KLV_FLOAT) || (e == KLV_INT32 && d == KLV_DOUBLE) ||
                        (e == KLV_UINT8 && d == KLV_FLOAT);
        if (!ok || e == KLV_FLOAT || e == KLV_DOUBLE) return false;
    }
    return true;
}
static_assert(conversions_supported(), "a FieldMap row has a conversion decode_value does not know");

}  // namespace
