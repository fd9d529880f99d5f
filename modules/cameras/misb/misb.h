/* MISB ST 0601 UAS local set decoding: universal key, BER lengths, tag-length-value items, conversion to
 * engineering units and the ST 0601 checksum. Plain code without host calls; the plug-in exports every name
 * below with C linkage.
 *
 * Checksum arguments are the running 16-bit ST 0601 sum: a byte at an even position of the local set (counted
 * from its first key byte, position = *pos) enters shifted left by 8, a byte at an odd position unshifted. */
#ifndef ZARN_MISB_H
#define ZARN_MISB_H

#include <stddef.h>
#include <stdint.h>

#include "zarn/common.h"

ZARN_BEGIN_DECLS

/* Value kinds of FieldMap rows and decoded values. */
enum klv_kind {
    KLV_UINT8 = 0,
    KLV_UINT16 = 1,
    KLV_UINT32 = 2,
    KLV_UINT64 = 3,
    KLV_INT8 = 4,
    KLV_INT16 = 5,
    KLV_INT32 = 6,
    KLV_INT64 = 7,
    KLV_FLOAT = 8,
    KLV_DOUBLE = 9,
    KLV_BYTES = 10,
};

/* Tags 0 to 95 have a FieldMap row; a local set with a higher tag is not decoded past it. */
#define MISB_TAG_COUNT 96
#define MISB_KEY_SIZE 16

struct klv_value {
    int32_t kind; /* enum klv_kind */
    union {
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        int8_t i8;
        int16_t i16;
        int32_t i32;
        int64_t i64;
        float f;
        double d;
        const uint8_t* bytes; /* KLV_BYTES: points into the caller's buffer (borrowed, not a copy) */
    } v;
};

struct field_def {
    uint32_t tag;           /* as stored; decoding looks rows up by index, never by this field */
    uint32_t encoded;       /* enum klv_kind in the stream */
    uint32_t decoded;       /* enum klv_kind of the result */
    uint32_t length;        /* nominal length (127 for byte strings); not used by decoding */
    struct klv_value lower; /* lower bound of scaled rows */
    struct klv_value upper; /* upper bound of scaled rows */
    const char* label;      /* NULL or a short label ("Yaw", "Alt", ...) */
    const char* unit;       /* NULL or the unit text; "\u00B0" and "\u2103" are JSON escapes as written */
};

struct klv_item {
    int32_t tag;
    uint64_t length; /* the item's value length */
    struct klv_value value;
};

/* The 96 rows, indexed by tag. */
ZARN_API extern const struct field_def FieldMap[MISB_TAG_COUNT];

/* 0 when the 16 bytes at buf + *pos are the ST 0601 universal key (each byte counted, *pos advanced past it);
 * -1 at the first mismatch, with *pos at that byte. The caller guarantees 16 readable bytes. */
ZARN_API int check_universal_key(uint16_t* checksum, size_t* pos, const uint8_t* buf);

/* BER length at buf + *pos (short form, or 0x80 | n followed by n big-endian bytes; 0x80 alone is 0). Every
 * byte read is counted and *pos ends after the field. A value that does not fit 64 bits gives UINT64_MAX. The
 * caller guarantees the whole field is readable (1 byte, or 1 + (first byte & 0x7F) bytes in long form). */
ZARN_API uint64_t packet_length(uint16_t* checksum, size_t* pos, const uint8_t* buf);

/* Converts the raw value that starts at `raw` with `def`'s encoded and decoded kinds, stores it in *result
 * and returns it. Reads the encoded kind's full width (1, 2, 4 or 8 bytes; nothing for byte strings). */
ZARN_API struct klv_value decode_value(struct klv_value* result, const struct field_def* def,
                                       const uint8_t* raw);

/* Decodes the local set at buf (length bytes available) into items[0..95], indexed by tag (items: caller's
 * array of 96 pointers; each new item is malloc'ed and the caller frees it with free; an item already at a
 * tag's position is freed and replaced). Returns the set's size (key and length field included) or a negative
 * code: -1 no universal key, -2 no item or no time stamp (tag 2), -3 no version (tag 65), -4 no checksum (tag
 * 1, or a zero checksum), -5 wrong checksum or an incomplete set, -6 a tag above 95. Items decoded before the
 * problem was found stay in items. Never reads outside buf[0..length). */
ZARN_API int unpack_misb(const uint8_t* buf, size_t length, struct klv_item** items);

/* Conversions between raw values and engineering units (range: upper minus lower bound as magnitudes). The
 * encoders give the nearest integer, halves away from zero; results beyond the return type saturate. */
ZARN_API float int16_to_unsigned_dec(uint16_t raw, float range, float offset);
ZARN_API int32_t unsigned_dec_to_int16(float value, float range, float offset);
ZARN_API float int16_to_signed_dec(int16_t raw, float range);
ZARN_API int32_t signed_dec_to_int16(float value, float range);
ZARN_API double int32_to_unsigned_dec(uint32_t raw, float range, double offset);
ZARN_API uint32_t unsigned_dec_to_int32(double value, float range, double offset);
ZARN_API double int32_to_signed_dec(int32_t raw, float range);
ZARN_API int32_t signed_dec_to_int32(double value, float range);

/* ST 0601 checksum of `length` bytes (0 bytes give 0). */
ZARN_API uint16_t bcc_16(const uint8_t* data, uint16_t length);

/* Wall-clock time in microseconds since 1970, the form of tag 2. */
ZARN_API uint64_t get_timestamp(void);

ZARN_END_DECLS

#endif
