// zarn probe -c FILE SECTION | zarn probe TYPE [URL] [NAME=VALUE...], with --snapshot FILE: asks a device
// kind's probe (or discovery) what a device offers and prints each discovery item as a JSON line.
#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "host_internal.hpp"
#include "runner_config.hpp"
#include "zarn/cxx/handles.hpp"
#include "zarn/cxx/probe_args.hpp"
#include "zarn/zarn.h"

namespace zarn::runner {

namespace {

using zarn::cxx::Category;

constexpr const char* kProbeUsage =
    "Usage: zarn probe [-c FILE] SECTION [--snapshot FILE]\n"
    "       zarn probe [-c FILE] TYPE [URL] [NAME=VALUE...] [--snapshot FILE]\n"
    "Calls the probe of a device kind (or its discovery, for kinds that list local devices) and prints "
    "every\n"
    "discovery item as one JSON object a line.\n"
    "  SECTION   a device section of FILE: its attributes are the probe's arguments (DEVIP, HTTP_PORT,\n"
    "            USRNAME and PASSWD also as host, port, user and password)\n"
    "  TYPE URL  a device type (Hikvision, URL, Lenel, ONBOARD) and a URL: the arguments are scheme, host,\n"
    "            port, user and password (percent-decoded) and PROBEURL (the URL itself), plus NAME=VALUE "
    "words\n"
    "  --snapshot FILE  writes the first snapshot an item carries to FILE\n"
    "Exit code: 0 success, 1 the probe failed, 2 usage or configuration error.\n";

struct JsonDeleter {
    void operator()(json_t* j) const noexcept { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

json_t* formats_json(const zarn_stream_format_list& list, bool video) {
    json_t* array = json_array();
    for (size_t i = 0; i < list.current; ++i) {
        const zarn_stream_format* f = list.elems[i];
        if (!f) continue;
        const std::string codec(f->codec, strnlen(f->codec, sizeof f->codec));
        const std::string transport(f->transport, strnlen(f->transport, sizeof f->transport));
        json_t* entry = json_object();
        json_object_set_new(entry, "codec", json_string(codec.c_str()));
        if (video) {
            json_object_set_new(entry, "width", json_integer(f->width));
            json_object_set_new(entry, "height", json_integer(f->height));
            json_object_set_new(entry, "framerate", json_real(f->framerate));
        } else {
            json_object_set_new(entry, "sample_rate", json_integer(f->sample_rate));
            json_object_set_new(entry, "channels", json_integer(f->channels));
        }
        json_object_set_new(entry, "transport", json_string(transport.c_str()));
        json_array_append_new(array, entry);
    }
    return array;
}

// Texts of host records may be any bytes: what is not UTF-8 cannot be a JSON string and becomes null.
json_t* text_json(const char* text) {
    json_t* value = text ? json_string(text) : nullptr;
    return value ? value : json_null();
}

std::string item_json(const zarn_discovery_item& item) {
    JsonPtr root(json_object());
    json_object_set_new(root.get(), "type", text_json(item.type));
    json_object_set_new(root.get(), "name", text_json(item.name));
    json_object_set_new(root.get(), "firmware", text_json(item.firmware));
    json_object_set_new(root.get(), "serial", text_json(item.serial));
    json_t* attrs = json_object();
    for (zarn_variable* v = zarn_category_first(item.vars); v; v = v->next)
        json_object_set_new(attrs, v->name, text_json(v->value));
    json_object_set_new(root.get(), "attributes", attrs);
    json_object_set_new(root.get(), "video_formats", formats_json(item.video_formats, true));
    json_object_set_new(root.get(), "audio_formats", formats_json(item.audio_formats, false));
    json_object_set_new(root.get(), "snapshot_bytes",
                        json_integer(static_cast<json_int_t>(item.snapshot_len)));
    char* text = json_dumps(root.get(), JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENSURE_ASCII);
    std::string out = text ? text : "null";
    std::free(text);
    return out;
}

struct Request {
    std::string config_path;
    std::string snapshot_path;
    std::vector<std::string> words;  // SECTION, or TYPE [URL] [NAME=VALUE...]
};

// -1 on a usage error, 1 after printing the help, 0 otherwise.
int parse(int argc, char** argv, Request& r) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return 1;
        if (arg == "-c" || arg == "--config" || arg == "--snapshot") {
            if (i + 1 >= argc) return -1;
            (arg == "--snapshot" ? r.snapshot_path : r.config_path) = argv[++i];
        } else {
            r.words.push_back(arg);
        }
    }
    return r.words.empty() ? -1 : 0;
}

// The arguments of a configured device: its attributes, and the probe names of the usual ones.
Category section_args(const DeviceConfig& d) {
    Category args(zarn_category_new("", "", -1));
    std::vector<std::pair<std::string, std::string>> pairs = d.attributes;
    auto value_of = [&](const char* name) -> const std::string* {
        for (const auto& [k, v] : d.attributes)
            if (k == name) return &v;
        return nullptr;
    };
    for (auto [attr, arg] :
         {std::pair{"DEVIP", "host"}, {"HTTP_PORT", "port"}, {"USRNAME", "user"}, {"PASSWD", "password"}})
        if (const std::string* v = value_of(attr); v && !value_of(arg)) pairs.emplace_back(arg, *v);
    for (const auto& [k, v] : pairs) zarn::cxx::append_argument(args.get(), k.c_str(), v.c_str());
    return args;
}

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Prints the items; writes the first snapshot when asked. The exit code.
int report(const std::vector<zarn_discovery_item*>& items, const std::string& snapshot_path) {
    const zarn_discovery_item* with_snapshot = nullptr;
    for (const zarn_discovery_item* item : items) {
        std::printf("%s\n", item_json(*item).c_str());
        if (!with_snapshot && item->snapshot && item->snapshot_len) with_snapshot = item;
    }
    std::fflush(stdout);
    if (snapshot_path.empty()) return 0;
    if (!with_snapshot) {
        std::fprintf(stderr, "zarn probe: no snapshot was returned\n");
        return 1;
    }
    if (!write_file(snapshot_path, with_snapshot->snapshot, with_snapshot->snapshot_len)) {
        std::fprintf(stderr, "zarn probe: cannot write '%s'\n", snapshot_path.c_str());
        return 1;
    }
    return 0;
}

int run_probe(zarn_device_interface* iface, const Request& r, const DeviceConfig* section) {
    if (!iface->probe) {
        if (!iface->discovery) {
            std::fprintf(stderr, "zarn probe: device type '%s' can neither probe nor discover\n",
                         iface->name);
            return 2;
        }
        zarn::cxx::Ao2Ref<zarn_discovery_result> result(iface->discovery());
        if (!result) {
            std::fprintf(stderr, "zarn probe: discovery of '%s' failed\n", iface->name);
            return 1;
        }
        std::vector<zarn_discovery_item*> items;
        for (zarn_discovery_item* item = result->head; item; item = item->next) items.push_back(item);
        return report(items, r.snapshot_path);
    }
    Category args;
    size_t extra = 1;  // words after TYPE that are NAME=VALUE arguments
    if (section) {
        args = section_args(*section);
    } else if (r.words.size() > 1 &&
               (r.words[1].find("://") != std::string::npos || r.words[1].find('=') == std::string::npos)) {
        args = zarn::cxx::probe_args_from_url(r.words[1].c_str(), zarn::cxx::UrlSchemes::any);
        if (!args) {
            std::fprintf(stderr, "zarn probe: wrong URL '%s'\n", r.words[1].c_str());
            return 2;
        }
        extra = 2;
    } else {
        args.reset(zarn_category_new("", "", -1));
    }
    for (size_t i = extra; !section && i < r.words.size(); ++i) {
        const auto eq = r.words[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            std::fprintf(stderr, "zarn probe: expected NAME=VALUE, got '%s'\n%s", r.words[i].c_str(),
                         kProbeUsage);
            return 2;
        }
        zarn_variable_upsert(args.get(), _zarn_variable_new(r.words[i].substr(0, eq).c_str(),
                                                            r.words[i].substr(eq + 1).c_str(), "", ZARN_POS));
    }
    char* error = nullptr;
    zarn::cxx::Ao2Ref<zarn_discovery_item> item(iface->probe(zarn_category_first(args.get()), &error));
    if (error) {
        std::fprintf(stderr, "zarn probe: %s\n", error);
        __zarn_free(error, ZARN_POS);
        return 1;
    }
    if (!item) {
        std::fprintf(stderr, "zarn probe: the probe of '%s' returned nothing\n", iface->name);
        return 1;
    }
    return report({item.get()}, r.snapshot_path);
}

}  // namespace

int cmd_probe(int argc, char** argv) {
    Request r;
    if (int rc = parse(argc, argv, r); rc != 0) {
        std::fputs(kProbeUsage, rc > 0 ? stdout : stderr);
        return rc > 0 ? 0 : 2;
    }
    RunnerConfig config;
    if (r.config_path.empty()) {
        config = default_runner_config();
    } else if (std::string error; !load_runner_config(r.config_path, config, error)) {
        std::fprintf(stderr, "zarn: %s\n", error.c_str());
        return 2;
    }
    apply_host_settings(config);
    const DeviceConfig* section = nullptr;
    for (const auto& d : config.devices)
        if (d.objid == r.words[0]) section = &d;
    if (section && r.words.size() > 1) {
        std::fprintf(stderr, "zarn probe: a configured device takes no further words\n%s", kProbeUsage);
        return 2;
    }
    zarn::host::load_modules_dir(config.modules_dir);
    const std::string type = section ? section->type : r.words[0];
    int rc;
    if (zarn_device_interface* iface = zarn_device_interface_find(type.c_str())) {
        rc = run_probe(iface, r, section);
    } else {
        std::fprintf(stderr, "zarn probe: no device type or configured device '%s' (modules folder '%s')\n",
                     type.c_str(), config.modules_dir.c_str());
        rc = 2;
    }
    zarn::host::unload_all_modules();
    return rc;
}

}  // namespace zarn::runner
