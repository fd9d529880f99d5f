// JSON values on jansson: a zarn_json is a json_t.
#include <jansson.h>

#include <cstdlib>
#include <cstring>

#include "zarn/json.h"

namespace {
json_t* J(const struct zarn_json* v) {
    return reinterpret_cast<json_t*>(const_cast<struct zarn_json*>(v));
}
struct zarn_json* Z(json_t* v) {
    return reinterpret_cast<struct zarn_json*>(v);
}
}  // namespace

extern "C" {

ZARN_API struct zarn_json* zarn_json_load_string(const char* text, int) {
    if (!text) return nullptr;
    return Z(json_loads(text, JSON_DECODE_ANY, nullptr));
}

ZARN_API struct zarn_json* zarn_json_load_buf(const char* text, size_t length, int) {
    if (!text) return nullptr;
    return Z(json_loadb(text, length, JSON_DECODE_ANY, nullptr));
}

ZARN_API struct zarn_json* zarn_json_ref(struct zarn_json* value) {
    return Z(json_incref(J(value)));
}
ZARN_API void zarn_json_unref(struct zarn_json* value) {
    json_decref(J(value));
}

ZARN_API enum zarn_json_type zarn_json_typeof(const struct zarn_json* value) {
    if (!value) return ZARN_JSON_NULL;
    switch (json_typeof(J(value))) {
        case JSON_OBJECT:
            return ZARN_JSON_OBJECT;
        case JSON_ARRAY:
            return ZARN_JSON_ARRAY;
        case JSON_STRING:
            return ZARN_JSON_STRING;
        case JSON_INTEGER:
            return ZARN_JSON_INTEGER;
        case JSON_REAL:
            return ZARN_JSON_REAL;
        case JSON_TRUE:
            return ZARN_JSON_TRUE;
        case JSON_FALSE:
            return ZARN_JSON_FALSE;
        default:
            return ZARN_JSON_NULL;
    }
}

ZARN_API struct zarn_json* zarn_json_deep_copy(const struct zarn_json* value) {
    return value ? Z(json_deep_copy(J(value))) : nullptr;
}
ZARN_API int zarn_json_equal(const struct zarn_json* a, const struct zarn_json* b) {
    return json_equal(J(a), J(b));
}

ZARN_API struct zarn_json* zarn_json_object_create(void) {
    return Z(json_object());
}
ZARN_API struct zarn_json* zarn_json_array_create(void) {
    return Z(json_array());
}
ZARN_API struct zarn_json* zarn_json_string_create(const char* text) {
    return Z(json_string(text ? text : ""));
}
ZARN_API struct zarn_json* zarn_json_integer_create(intmax_t value) {
    return Z(json_integer(static_cast<json_int_t>(value)));
}
ZARN_API struct zarn_json* zarn_json_real_create(double value) {
    return Z(json_real(value));
}
ZARN_API struct zarn_json* zarn_json_boolean_create(int value) {
    return Z(json_boolean(value));
}
ZARN_API struct zarn_json* zarn_json_null_create(void) {
    return Z(json_null());
}

ZARN_API size_t zarn_json_object_size(const struct zarn_json* object) {
    return json_object_size(J(object));
}
ZARN_API struct zarn_json* zarn_json_object_get(const struct zarn_json* object, const char* key) {
    if (!object || !key) return nullptr;
    return Z(json_object_get(J(object), key));
}
ZARN_API int zarn_json_object_set(struct zarn_json* object, const char* key, struct zarn_json* value) {
    if (!object || !key) {
        json_decref(J(value));
        return -1;
    }
    return json_object_set_new(J(object), key, J(value));
}
ZARN_API int zarn_json_object_del(struct zarn_json* object, const char* key) {
    return json_object_del(J(object), key);
}
ZARN_API struct zarn_json_iter* zarn_json_object_iter(struct zarn_json* object) {
    return static_cast<struct zarn_json_iter*>(json_object_iter(J(object)));
}
ZARN_API struct zarn_json_iter* zarn_json_object_iter_next(struct zarn_json* object,
                                                           struct zarn_json_iter* iter) {
    return static_cast<struct zarn_json_iter*>(json_object_iter_next(J(object), iter));
}
ZARN_API const char* zarn_json_object_iter_key(struct zarn_json_iter* iter) {
    return json_object_iter_key(iter);
}
ZARN_API struct zarn_json* zarn_json_object_iter_value(struct zarn_json_iter* iter) {
    return Z(json_object_iter_value(iter));
}

ZARN_API size_t zarn_json_array_size(const struct zarn_json* array) {
    return json_array_size(J(array));
}
ZARN_API struct zarn_json* zarn_json_array_get(const struct zarn_json* array, size_t index) {
    return Z(json_array_get(J(array), index));
}
ZARN_API int zarn_json_array_append(struct zarn_json* array, struct zarn_json* value) {
    if (!array) {
        json_decref(J(value));
        return -1;
    }
    return json_array_append_new(J(array), J(value));
}

ZARN_API const char* zarn_json_string_get(const struct zarn_json* string) {
    return json_string_value(J(string));
}
ZARN_API int zarn_json_string_set(struct zarn_json* string, const char* text) {
    if (!text) return -1;
    return json_string_set(J(string), text);
}
ZARN_API intmax_t zarn_json_integer_get(const struct zarn_json* integer) {
    return json_integer_value(J(integer));
}
ZARN_API double zarn_json_real_get(const struct zarn_json* real) {
    return json_number_value(J(real));
}
ZARN_API int zarn_json_is_true(const struct zarn_json* value) {
    return json_is_true(J(value));
}

ZARN_API char* zarn_json_dump_string_format(const struct zarn_json* value, int flags) {
    if (!value) return nullptr;
    size_t jflags = JSON_ENCODE_ANY | JSON_PRESERVE_ORDER;
    jflags |= (flags & ZARN_JSON_PRETTY) ? JSON_INDENT(2) : JSON_COMPACT;
    return json_dumps(J(value), jflags);
}
ZARN_API void zarn_json_free(void* text) {
    std::free(text);
}

}  // extern "C"
