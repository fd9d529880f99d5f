// zarn klv FILE|-: decodes raw MISB ST 0601 local sets, back to back, through the URL camera plug-in and
// prints one JSON object a line: {"rc": <unpack_misb result>, "items": {"<tag>": <value>, ...}, "record":
// <record|null>}.
#include <dlfcn.h>
#include <jansson.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "url_klv.h"
#include "zarn/memory.h"
#include "zarn/strings.h"

namespace zarn::runner {
namespace {

constexpr const char* kKlvUsage =
    "Usage: zarn klv FILE|-\n"
    "Decodes raw MISB ST 0601 UAS local sets (one or more, back to back; '-' reads standard input) with the "
    "URL\n"
    "camera plug-in and prints one JSON object a line per local set:\n"
    "  {\"rc\": <unpack result>, \"items\": {\"<tag>\": <value>, ...}, \"record\": <analytics record or "
    "null>}\n"
    "rc is the set's size, or -1 no universal key, -2 no item or no time stamp, -3 no version, -4 no "
    "checksum,\n"
    "-5 wrong checksum, -6 a tag above 95 (items up to it are kept). The record takes the current time.\n"
    "Exits with 1 on input that is missing, truncated or not a local set.\n";

constexpr std::array<uint8_t, MISB_KEY_SIZE> kUniversalKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01,
                                                              0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00};

using unpack_misb_fn = int (*)(const uint8_t*, size_t, klv_item**);
using get_timestamp_fn = uint64_t (*)();

// The plug-in, loaded privately for this command.
class Plugin {
  public:
    Plugin() = default;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    bool open(const std::string& path, std::string& error) {
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            error = dlerror();
            return false;
        }
        unpack = reinterpret_cast<unpack_misb_fn>(dlsym(handle_, "unpack_misb"));
        record = reinterpret_cast<url_klv_record_fn>(dlsym(handle_, "url_klv_record"));
        timestamp = reinterpret_cast<get_timestamp_fn>(dlsym(handle_, "get_timestamp"));
        if (!unpack || !record || !timestamp) {
            error = path + " does not export unpack_misb, url_klv_record and get_timestamp";
            return false;
        }
        return true;
    }
    ~Plugin() {
        if (handle_) dlclose(handle_);
    }

    unpack_misb_fn unpack = nullptr;
    url_klv_record_fn record = nullptr;
    get_timestamp_fn timestamp = nullptr;

  private:
    void* handle_ = nullptr;
};

// Items of one set, freed at the end of the scope (the plug-in allocates them with malloc).
struct Items {
    std::array<klv_item*, MISB_TAG_COUNT> slots{};
    Items() = default;
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    ~Items() {
        for (klv_item* item : slots) zarn_std_free(item);
    }
};

struct StrDeleter {
    void operator()(zarn_str* s) const { zarn_free(s); }
};

bool read_input(const std::string& name, std::vector<uint8_t>& data, std::string& error) {
    FILE* in = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
    if (!in) {
        error = "cannot open '" + name + "': " + std::strerror(errno);
        return false;
    }
    std::array<uint8_t, 65536> chunk;
    size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), in)) > 0)
        data.insert(data.end(), chunk.data(), chunk.data() + n);
    const bool failed = std::ferror(in);
    const int read_errno = errno;
    if (in != stdin) std::fclose(in);
    if (failed) {
        error = "cannot read '" + name + "': " + std::strerror(read_errno);
        return false;
    }
    return true;
}

// Size of the local set at data[0..available): key, BER length and value. Empty with a reason when the bytes
// are not a whole local set.
std::optional<size_t> local_set_size(const uint8_t* data, size_t available, std::string& reason) {
    const size_t key_bytes = available < MISB_KEY_SIZE ? available : MISB_KEY_SIZE;
    if (std::memcmp(data, kUniversalKey.data(), key_bytes) != 0) {
        reason = "not a MISB ST 0601 local set (no universal key)";
        return std::nullopt;
    }
    if (key_bytes < MISB_KEY_SIZE) {
        reason = "truncated local set (incomplete universal key)";
        return std::nullopt;
    }
    size_t pos = MISB_KEY_SIZE;
    if (pos >= available) {
        reason = "truncated local set (no length)";
        return std::nullopt;
    }
    const uint8_t first = data[pos++];
    uint64_t length = first;
    if (first >= 0x80) {
        const size_t count = first & 0x7F;
        if (count > 8 || count > available - pos) {
            reason = count > 8 ? "bad local set length (more than 8 length bytes)"
                               : "truncated local set (length)";
            return std::nullopt;
        }
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | data[pos++];
    }
    if (length > available - pos) {
        reason = "truncated local set (" + std::to_string(length) + " bytes declared, " +
                 std::to_string(available - pos) + " available)";
        return std::nullopt;
    }
    return pos + static_cast<size_t>(length);
}

// Appends the JSON number of a float or double with the fewest digits that read back to the same value.
template <typename Real>
void append_real(std::string& out, Real v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, result.ptr);
}

template <typename Int>
void append_integer(std::string& out, Int v) {
    char buf[32];
    const auto result = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, result.ptr);
}

// Length of the valid UTF-8 sequence at p (n bytes left), 0 when the bytes there are not one.
size_t utf8_sequence(const uint8_t* p, size_t n) {
    const uint8_t b = p[0];
    if (b < 0x80) return 1;
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (len > n || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return len;
}

// A byte string as a JSON string: valid UTF-8 passes, control characters and every byte that is not part of a
// valid UTF-8 sequence become \u00XX escapes (so a byte B reads back as the code point B).
void append_bytes(std::string& out, const uint8_t* p, size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (size_t i = 0; i < n;) {
        const uint8_t b = p[i];
        if (b == '"' || b == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const size_t len = b < 0x20 || b == 0x7F ? 0 : utf8_sequence(p + i, n - i);
        if (len == 0) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
            ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p + i), len);
        i += len;
    }
    out.push_back('"');
}

void append_value(std::string& out, const klv_item& item) {
    const klv_value& v = item.value;
    switch (v.kind) {
        case KLV_UINT8:
            append_integer(out, v.v.u8);
            break;
        case KLV_UINT16:
            append_integer(out, v.v.u16);
            break;
        case KLV_UINT32:
            append_integer(out, v.v.u32);
            break;
        case KLV_UINT64:
            append_integer(out, v.v.u64);
            break;
        case KLV_INT8:
            append_integer(out, v.v.i8);
            break;
        case KLV_INT16:
            append_integer(out, v.v.i16);
            break;
        case KLV_INT32:
            append_integer(out, v.v.i32);
            break;
        case KLV_INT64:
            append_integer(out, v.v.i64);
            break;
        case KLV_FLOAT:
            append_real(out, v.v.f);
            break;
        case KLV_DOUBLE:
            append_real(out, v.v.d);
            break;
        case KLV_BYTES:
            append_bytes(out, v.v.bytes, static_cast<size_t>(item.length));
            break;
        default:
            out += "null";
            break;
    }
}

// The record of the set as the camera builds it, as JSON object text; empty when the set gives none.
bool record_text(const Plugin& plugin, const Items& items, std::string& out, std::string& error) {
    zarn_str* raw = zarn_str_create(1024);
    if (!raw) {
        error = "out of memory";
        return false;
    }
    // The plug-in may move the string when it grows it.
    const int rc = plugin.record(&raw, items.slots.data(), static_cast<int64_t>(plugin.timestamp()));
    const std::unique_ptr<zarn_str, StrDeleter> owner(raw);
    if (rc < 0) {
        error = "out of memory";
        return false;
    }
    out.clear();
    if (rc == 0) return true;
    // The camera sends records as "[" record "]": that whole text must be JSON.
    std::string array(zarn_str_buffer(raw), zarn_str_strlen(raw));
    array += ']';
    json_error_t json_error;
    json_t* parsed = json_loads(array.c_str(), 0, &json_error);
    const bool valid = parsed && json_is_array(parsed) && json_array_size(parsed) == 1 &&
                       json_is_object(json_array_get(parsed, 0));
    json_decref(parsed);
    if (!valid) {
        error = std::string("the plug-in built a record that is not a JSON object: ") + json_error.text;
        return false;
    }
    out.assign(array, 1, array.size() - 2);
    return true;
}

}  // namespace

int cmd_klv(int argc, char** argv, const char* modules_dir) {
    std::string input;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kKlvUsage, stdout);
            return 0;
        }
        if (!input.empty() || (arg.size() > 1 && arg[0] == '-')) {
            std::fprintf(stderr, "zarn klv: unexpected argument '%s'\n%s", arg.c_str(), kKlvUsage);
            return 2;
        }
        input = arg;
    }
    if (input.empty()) {
        std::fputs(kKlvUsage, stderr);
        return 2;
    }

    std::vector<uint8_t> data;
    std::string error;
    if (!read_input(input, data, error)) {
        std::fprintf(stderr, "zarn klv: %s\n", error.c_str());
        return 1;
    }
    if (data.empty()) {
        std::fprintf(stderr, "zarn klv: '%s' holds no local set\n", input.c_str());
        return 1;
    }

    Plugin plugin;
    const std::string plugin_path = std::string(modules_dir ? modules_dir : ".") + "/mod_urlcam.so";
    if (!plugin.open(plugin_path, error)) {
        std::fprintf(stderr, "zarn klv: cannot load the URL camera plug-in: %s\n", error.c_str());
        return 1;
    }

    std::string line, record;
    for (size_t offset = 0; offset < data.size();) {
        const auto size = local_set_size(data.data() + offset, data.size() - offset, error);
        if (!size) {
            std::fflush(stdout);
            std::fprintf(stderr, "zarn klv: offset %zu: %s\n", offset, error.c_str());
            return 1;
        }
        Items items;
        const int rc = plugin.unpack(data.data() + offset, *size, items.slots.data());
        if (!record_text(plugin, items, record, error)) {
            std::fflush(stdout);
            std::fprintf(stderr, "zarn klv: offset %zu: %s\n", offset, error.c_str());
            return 1;
        }

        line = "{\"rc\":";
        append_integer(line, rc);
        line += ",\"items\":{";
        bool first = true;
        for (const klv_item* item : items.slots) {
            if (!item) continue;
            if (!first) line += ',';
            first = false;
            line += '"';
            append_integer(line, item->tag);
            line += "\":";
            append_value(line, *item);
        }
        line += "},\"record\":";
        line += record.empty() ? std::string("null") : record;
        line += "}\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        offset += *size;
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace zarn::runner
