// Owning C++ handles over the host interface's objects (header-only), so that every path out of an operation
// releases what it made. Moves are noexcept; nothing here is copyable.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "zarn/ao2.h"
#include "zarn/config.h"
#include "zarn/json.h"
#include "zarn/memory.h"
#include "zarn/queue.h"
#include "zarn/strings.h"
#include "zarn/websocket.h"
#include "zarn/xml.h"

namespace zarn::cxx {

// One reference of a host reference-counted object.
template <typename T>
class Ao2Ref {
  public:
    Ao2Ref() = default;
    explicit Ao2Ref(T* adopted) noexcept : obj_(adopted) {}
    ~Ao2Ref() { reset(); }
    Ao2Ref(Ao2Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ao2Ref& operator=(Ao2Ref&& other) noexcept {
        if (this != &other) {
            reset();
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    Ao2Ref(const Ao2Ref&) = delete;
    Ao2Ref& operator=(const Ao2Ref&) = delete;

    void reset(T* adopted = nullptr) noexcept {
        if (obj_) __ao2_cleanup_debug(obj_, "", __FILE__, __LINE__, __func__);
        obj_ = adopted;
    }
    T* get() const noexcept { return obj_; }
    T* operator->() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

  private:
    T* obj_ = nullptr;
};

struct HostFree {
    void operator()(void* p) const noexcept { __zarn_free(p, __FILE__, __LINE__, __func__); }
};
// A text or block from the host allocator.
using HostText = std::unique_ptr<char, HostFree>;
using HostBlock = std::unique_ptr<uint8_t, HostFree>;

struct JsonUnref {
    void operator()(zarn_json* v) const noexcept { zarn_json_unref(v); }
};
using Json = std::unique_ptr<zarn_json, JsonUnref>;

struct JsonTextFree {
    void operator()(char* text) const noexcept { zarn_json_free(text); }
};
using JsonText = std::unique_ptr<char, JsonTextFree>;

struct XmlClose {
    void operator()(zarn_xml_doc* doc) const noexcept { zarn_xml_close(doc); }
};
using XmlDoc = std::unique_ptr<zarn_xml_doc, XmlClose>;

struct XmlResultsFree {
    void operator()(zarn_xml_xpath_results* r) const noexcept { zarn_xml_xpath_results_free(r); }
};
using XmlResults = std::unique_ptr<zarn_xml_xpath_results, XmlResultsFree>;

struct XmlTextFree {
    void operator()(const char* text) const noexcept { zarn_xml_free_text(text); }
};
using XmlText = std::unique_ptr<const char, XmlTextFree>;

struct XmlAttrFree {
    void operator()(const char* attr) const noexcept { zarn_xml_free_attr(attr); }
};
using XmlAttr = std::unique_ptr<const char, XmlAttrFree>;

// A host dynamic string. The raw slot is handed to libcurl's write callbacks, which may grow (move) it.
class HostString {
  public:
    explicit HostString(size_t capacity) : str_(zarn_str_create(capacity)) {
        if (!str_) throw std::bad_alloc();
    }
    ~HostString() { __zarn_free(str_, __FILE__, __LINE__, __func__); }
    HostString(const HostString&) = delete;
    HostString& operator=(const HostString&) = delete;

    zarn_str** slot() noexcept { return &str_; }
    const char* c_str() const noexcept { return str_->str; }
    size_t size() const noexcept { return str_->used; }
    std::string_view view() const noexcept { return {str_->str, str_->used}; }
    void clear() noexcept { zarn_str_reset(str_); }
    void consume(size_t n) noexcept { zarn_str_consume(str_, n); }
    // Raw bytes, zero bytes kept. False when the string could not grow.
    bool append(const char* data, size_t n) noexcept {
        return __zarn_str_helper2(&str_, 0, data, n, 1, 0) != nullptr;
    }
    bool append(std::string_view text) noexcept { return append(text.data(), text.size()); }

  private:
    zarn_str* str_;
};

struct CategoryDestroy {
    void operator()(zarn_category* c) const noexcept { zarn_category_destroy(c); }
};
using Category = std::unique_ptr<zarn_category, CategoryDestroy>;

struct ConfigDestroy {
    void operator()(zarn_config* c) const noexcept { zarn_config_destroy(c); }
};
using Config = std::unique_ptr<zarn_config, ConfigDestroy>;

struct QueueDestroy {
    void operator()(zarn_queue* q) const noexcept { zarn_queue_destroy(q); }
};
// A host queue; destroying it releases the items still queued and wakes its waiters.
using Queue = std::unique_ptr<zarn_queue, QueueDestroy>;

struct WebsocketUnref {
    void operator()(zarn_websocket* ws) const noexcept { zarn_websocket_unref(ws); }
};
// One reference to a host websocket.
using Websocket = std::unique_ptr<zarn_websocket, WebsocketUnref>;

// Text of the first node an XPath query finds (null when none).
inline XmlText first_text(zarn_xml_doc* doc, const char* xpath) {
    XmlResults results(zarn_xml_query(doc, xpath));
    if (!results) return nullptr;
    return XmlText(zarn_xml_get_text(zarn_xml_xpath_get_first_result(results.get())));
}

}  // namespace zarn::cxx
