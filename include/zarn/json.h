/* JSON values: reference-counted; getters return borrowed values valid while their container lives. */
#ifndef ZARN_JSON_H
#define ZARN_JSON_H

#include "common.h"

ZARN_BEGIN_DECLS

struct zarn_json;
struct zarn_json_iter;

enum zarn_json_type {
    ZARN_JSON_OBJECT = 0,
    ZARN_JSON_ARRAY = 1,
    ZARN_JSON_STRING = 2,
    ZARN_JSON_INTEGER = 3,
    ZARN_JSON_REAL = 4,
    ZARN_JSON_TRUE = 5,
    ZARN_JSON_FALSE = 6,
    ZARN_JSON_NULL = 7,
};

/* Dump flags. */
#define ZARN_JSON_COMPACT 0
#define ZARN_JSON_PRETTY 1

/* Parse a whole text: a new value, or NULL when the text is not JSON. flags: 0. */
ZARN_API struct zarn_json* zarn_json_load_string(const char* text, int flags);
ZARN_API struct zarn_json* zarn_json_load_buf(const char* text, size_t length, int flags);
ZARN_API struct zarn_json* zarn_json_ref(struct zarn_json* value);
ZARN_API void zarn_json_unref(struct zarn_json* value);
ZARN_API enum zarn_json_type zarn_json_typeof(const struct zarn_json* value);
/* New deep copy, or NULL. */
ZARN_API struct zarn_json* zarn_json_deep_copy(const struct zarn_json* value);
ZARN_API int zarn_json_equal(const struct zarn_json* a, const struct zarn_json* b);

/* Constructors: new values. */
ZARN_API struct zarn_json* zarn_json_object_create(void);
ZARN_API struct zarn_json* zarn_json_array_create(void);
ZARN_API struct zarn_json* zarn_json_string_create(const char* text);
ZARN_API struct zarn_json* zarn_json_integer_create(intmax_t value);
ZARN_API struct zarn_json* zarn_json_real_create(double value);
ZARN_API struct zarn_json* zarn_json_boolean_create(int value);
ZARN_API struct zarn_json* zarn_json_null_create(void);

/* Objects. Members keep their insertion order. */
ZARN_API size_t zarn_json_object_size(const struct zarn_json* object);
/* Member value (borrowed) or NULL. */
ZARN_API struct zarn_json* zarn_json_object_get(const struct zarn_json* object, const char* key);
/* Sets a member; value transferred (the reference is stolen, also on failure). 0 or -1. */
ZARN_API int zarn_json_object_set(struct zarn_json* object, const char* key, struct zarn_json* value);
ZARN_API int zarn_json_object_del(struct zarn_json* object, const char* key);
/* Iteration: NULL after the last member. */
ZARN_API struct zarn_json_iter* zarn_json_object_iter(struct zarn_json* object);
ZARN_API struct zarn_json_iter* zarn_json_object_iter_next(struct zarn_json* object,
                                                           struct zarn_json_iter* iter);
ZARN_API const char* zarn_json_object_iter_key(struct zarn_json_iter* iter);
ZARN_API struct zarn_json* zarn_json_object_iter_value(struct zarn_json_iter* iter);

/* Arrays. */
ZARN_API size_t zarn_json_array_size(const struct zarn_json* array);
/* Element (borrowed), NULL past the end. */
ZARN_API struct zarn_json* zarn_json_array_get(const struct zarn_json* array, size_t index);
/* Appends value (transferred). 0 or -1. */
ZARN_API int zarn_json_array_append(struct zarn_json* array, struct zarn_json* value);

/* Scalars. */
/* Text of a string value (borrowed), NULL for other kinds. */
ZARN_API const char* zarn_json_string_get(const struct zarn_json* string);
/* Replaces the text of a string value. 0 or -1. */
ZARN_API int zarn_json_string_set(struct zarn_json* string, const char* text);
ZARN_API intmax_t zarn_json_integer_get(const struct zarn_json* integer);
ZARN_API double zarn_json_real_get(const struct zarn_json* real);
ZARN_API int zarn_json_is_true(const struct zarn_json* value);

/* Text of the value: a new text freed with zarn_json_free, or NULL. flags: ZARN_JSON_COMPACT (0) or
 * ZARN_JSON_PRETTY. */
ZARN_API char* zarn_json_dump_string_format(const struct zarn_json* value, int flags);
ZARN_API void zarn_json_free(void* text);

ZARN_END_DECLS

#endif
