// Discovery items and results, string fields, stream-format lists.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "zarn/ao2.h"
#include "zarn/config.h"
#include "zarn/discovery.h"
#include "zarn/memory.h"

extern "C" {
const char zarn_string_field_empty[] = "";
}

namespace {

// Each field text owned by a manager sits after its capacity.
struct FieldBlock {
    size_t capacity;
    char text[1];
};

using FieldPool = std::vector<FieldBlock*>;

FieldBlock* block_of(const char* text) {
    return reinterpret_cast<FieldBlock*>(const_cast<char*>(text) - offsetof(FieldBlock, text));
}

FieldPool* pool_of(zarn_string_field_mgr* mgr, bool create) {
    if (!mgr->pool && create) mgr->pool = new (std::nothrow) FieldPool();
    return static_cast<FieldPool*>(mgr->pool);
}

bool owned(zarn_string_field_mgr* mgr, const char* text) {
    FieldPool* pool = pool_of(mgr, false);
    if (!pool || !text || text == zarn_string_field_empty) return false;
    return std::find(pool->begin(), pool->end(), block_of(text)) != pool->end();
}

void free_format_list(zarn_stream_format_list& list) {
    for (size_t i = 0; i < list.current; ++i) __zarn_free(list.elems[i], __FILE__, __LINE__, __func__);
    __zarn_free(list.elems, __FILE__, __LINE__, __func__);
    list = {};
}

void item_destroy(void* obj) {
    auto* item = static_cast<zarn_discovery_item*>(obj);
    __zarn_string_field_free_all(&item->__field_mgr);
    zarn_category_destroy(item->vars);
    free_format_list(item->video_formats);
    free_format_list(item->audio_formats);
    __zarn_free(item->snapshot, __FILE__, __LINE__, __func__);
}

void result_destroy(void* obj) {
    auto* result = static_cast<zarn_discovery_result*>(obj);
    for (zarn_discovery_item* item = result->head; item;) {
        zarn_discovery_item* next = item->next;
        __ao2_cleanup_debug(item, "discovery result", __FILE__, __LINE__, __func__);
        item = next;
    }
}

}  // namespace

extern "C" {

ZARN_API int __zarn_string_field_ptr_grow(struct zarn_string_field_mgr* mgr, size_t needed,
                                          const char** field) {
    if (!mgr || !field || !owned(mgr, *field)) return -1;
    return block_of(*field)->capacity >= needed ? 0 : -1;
}

ZARN_API char* __zarn_string_field_alloc_space(struct zarn_string_field_mgr* mgr, size_t needed) {
    if (!mgr) return nullptr;
    FieldPool* pool = pool_of(mgr, true);
    if (!pool) return nullptr;
    auto* block = static_cast<FieldBlock*>(std::malloc(offsetof(FieldBlock, text) + (needed ? needed : 1)));
    if (!block) return nullptr;
    block->capacity = needed ? needed : 1;
    block->text[0] = '\0';
    pool->push_back(block);
    return block->text;
}

ZARN_API void __zarn_string_field_release_active(struct zarn_string_field_mgr* mgr, const char* ptr) {
    if (!mgr || !owned(mgr, ptr)) return;
    FieldPool* pool = pool_of(mgr, false);
    FieldBlock* block = block_of(ptr);
    pool->erase(std::find(pool->begin(), pool->end(), block));
    std::free(block);
}

ZARN_API void __zarn_string_field_free_all(struct zarn_string_field_mgr* mgr) {
    if (!mgr) return;
    FieldPool* pool = pool_of(mgr, false);
    if (!pool) return;
    for (FieldBlock* b : *pool) std::free(b);
    delete pool;
    mgr->pool = nullptr;
}

ZARN_API int __zarn_string_field_set(struct zarn_string_field_mgr* mgr, const char** field,
                                     const char* data) {
    if (!mgr || !field) return -1;
    if (!data || !*data) {
        __zarn_string_field_release_active(mgr, *field);
        *field = zarn_string_field_empty;
        return 0;
    }
    const size_t needed = std::strlen(data) + 1;
    if (__zarn_string_field_ptr_grow(mgr, needed, field) == 0) {
        std::memmove(const_cast<char*>(*field), data, needed);
        return 0;
    }
    char* space = __zarn_string_field_alloc_space(mgr, needed);
    if (!space) return -1;
    std::memcpy(space, data, needed);
    __zarn_string_field_release_active(mgr, *field);
    *field = space;
    return 0;
}

ZARN_API struct zarn_discovery_item* zarn_discovery_item_alloc(const char* type) {
    auto* item = static_cast<zarn_discovery_item*>(__ao2_alloc(
        sizeof(zarn_discovery_item), item_destroy, 0, "discovery item", __FILE__, __LINE__, __func__));
    if (!item) return nullptr;
    item->type = item->name = item->firmware = item->serial = zarn_string_field_empty;
    item->vars = zarn_category_new("", "", -1);
    if (type) zarn_string_field_set(item, type, type);
    return item;
}

ZARN_API struct zarn_discovery_result* zarn_discovery_result_alloc(void) {
    return static_cast<zarn_discovery_result*>(__ao2_alloc(sizeof(zarn_discovery_result), result_destroy, 0,
                                                           "discovery result", __FILE__, __LINE__, __func__));
}

ZARN_API int zarn_stream_format_list_append(struct zarn_stream_format_list* list,
                                            struct zarn_stream_format* entry) {
    if (!list || !entry) return -1;
    if (list->current >= list->max) {
        size_t cap = list->max * 2 + 2;
        auto** grown = static_cast<zarn_stream_format**>(
            __zarn_calloc(cap, sizeof(zarn_stream_format*), __FILE__, __LINE__, __func__));
        if (!grown) return -1;
        if (list->current) std::memcpy(grown, list->elems, list->current * sizeof(zarn_stream_format*));
        __zarn_free(list->elems, __FILE__, __LINE__, __func__);
        list->elems = grown;
        list->max = cap;
    }
    list->elems[list->current++] = entry;
    return 0;
}

}  // extern "C"
