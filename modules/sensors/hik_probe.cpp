#include "hik_probe.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "hik_event_map.hpp"
#include "hik_handles.hpp"
#include "zarn/cxx/probe_args.hpp"
#include "zarn/logger.h"
#include "zarn/uri.h"
#include "zarn/utils.h"

// The probe's log lines name the probe, whichever of its steps writes them.
#define PROBE_LOG(level, ...) zarn_log((level), __FILE__, __LINE__, "hikvision_sensor_probe", __VA_ARGS__)
#define PROBE_DEBUG(level, ...)                                 \
    do {                                                        \
        if (zarn_debug_enabled((level), ZARN_MODULE, __FILE__)) \
            PROBE_LOG(ZARN_LOG_LEVEL_DEBUG, __VA_ARGS__);       \
    } while (0)

namespace hik {

namespace {

constexpr long kRequestTimeoutSeconds = 3;
constexpr char kDefaultPort[] = "80";
constexpr char kIoEntry[] = "{\"type\":\"IO\",\"description\":\"Sensor alarm\"}";

// Failure of one probe step, with the text the caller is given.
struct ProbeError {
    std::string text;
};

// The reply to one request.
struct Reply {
    long code = 0;
    bool xml = false;          // content type exactly "application/xml"
    std::string content_type;  // as the device sent it ("" when none)
};

// The working state of one probe: one curl handle for all requests, the reply body, the array being built.
class Probe {
  public:
    Probe(const char* host, const char* port, const char* user, const char* password) {
        if (!curl_) throw ProbeError{curl_easy_strerror(CURLE_OUT_OF_MEMORY)};
        const bool with_credentials = user && password;
        base_url_ = zarn::common::base_url("http", host, port, with_credentials ? user : nullptr, password);
        zarn::common::RequestOptions options;
        options.timeout_seconds = kRequestTimeoutSeconds;
        options.connect_timeout_seconds = kRequestTimeoutSeconds;
        options.cookies = true;
        options.user = user;
        options.password = password;
        options.body = body_.slot();
        zarn::common::apply_options(curl_.get(), options);
    }

    // Requests base URL + path (`what` names it in the log); a transfer failure throws the libcurl text.
    Reply get(const char* path, const char* what) {
        const std::string url = base_url_ + path;
        PROBE_DEBUG(8, "Getting %s: '%s'", what, url.c_str());
        body_.clear();
        curl_easy_setopt(curl_.get(), CURLOPT_URL, url.c_str());
        CURLcode rc = curl_easy_perform(curl_.get());
        Reply reply;
        curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &reply.code);
        PROBE_DEBUG(8, "Response from '%s': %ld: '%s'", url.c_str(), reply.code, body_.c_str());
        if (rc != CURLE_OK) throw ProbeError{curl_easy_strerror(rc)};
        if (reply.code == 200) {
            char* type = nullptr;
            curl_easy_getinfo(curl_.get(), CURLINFO_CONTENT_TYPE, &type);
            reply.content_type = type ? type : "";
            reply.xml = reply.content_type == "application/xml";
        }
        return reply;
    }

    // The body of a 200 reply as an XML document, or the failure the step reports.
    XmlDoc document(const Reply& reply, const char* status_error, const char* parse_error) {
        if (reply.code != 200) throw ProbeError{format(status_error, reply.code)};
        if (!reply.xml)
            throw ProbeError{"Unsupported content type of response: '" + reply.content_type + "'"};
        XmlDoc doc(zarn_xml_read_memory(body_.c_str(), static_cast<int>(body_.size())));
        if (!doc) throw ProbeError{parse_error};
        return doc;
    }

    // The IO capabilities document, or null when the device has none that can be used.
    XmlDoc optional_document(const Reply& reply) {
        if (reply.code != 200 || !reply.xml) return nullptr;
        XmlDoc doc(zarn_xml_read_memory(body_.c_str(), static_cast<int>(body_.size())));
        if (!doc) PROBE_LOG(ZARN_LOG_LEVEL_WARNING, "Could not parse IO capabilities response");
        return doc;
    }

    // SENSOREVENTS: a JSON array of {"type", "description"} objects.
    void start_array() { events_ = "["; }
    void add_entry(const hikvision_event_type& row, bool first) {
        if (!first) events_ += ",";
        events_ += "{\"type\":\"";
        events_ += row.type;
        events_ += "\",\"description\":\"";
        events_ += row.description;
        events_ += "\"}";
    }
    void add_io_entry() {
        if (events_.size() > 1) events_ += ",";
        events_ += kIoEntry;
    }
    std::string finish_array() { return events_ + "]"; }

  private:
    static std::string format(const char* fmt, long code) {
        char text[256];
        std::snprintf(text, sizeof text, fmt, code);
        return text;
    }

    CurlEasy curl_{curl_easy_init()};
    HostString body_{64};
    std::string base_url_;
    std::string events_;
};

void set_field(zarn_discovery_item* item, const char*& field, zarn_xml_doc* doc, const char* xpath) {
    XmlText text = first_text(doc, xpath);
    __zarn_string_field_set(&item->__field_mgr, &field, text.get());
}

// The channel capability list. True when it names "IO" (the IO entry is then already in the array).
bool add_channel_events(Probe& probe, zarn_xml_doc* doc) {
    probe.start_array();
    XmlResults results(zarn_xml_query(
        doc,
        "/*[local-name() = 'ChannelEventCapList']/*[local-name() = 'ChannelEventCap']/*[local-name() = "
        "'eventType']"));
    if (!results) return false;
    XmlAttr list(zarn_xml_get_attribute(zarn_xml_xpath_get_first_result(results.get()), "opt"));
    if (!list) return false;
    PROBE_DEBUG(8, "Supported events: %s", list.get());
    std::string names = list.get();
    char* iter = names.data();
    bool first = true, has_io = false;
    while (char* name = zarn_strsep(&iter, ',', ZARN_STRSEP_STRIP)) {
        const std::string_view wanted = name;
        bool known = false;
        for (const auto& row : hikvision_known_events) {
            if (wanted == row.type) {
                probe.add_entry(row, first);
                first = false;
                known = true;
            } else if (row.channel_alias && wanted == row.channel_alias) {
                known = true;
            }
        }
        if (!known) PROBE_LOG(ZARN_LOG_LEVEL_NOTICE, "Event type '%s' not found in the our map", name);
        if (wanted == "IO") has_io = true;
    }
    return has_io;
}

// The system capabilities' EventCap and SmartCap flags that are true.
void add_system_events(Probe& probe, zarn_xml_doc* doc) {
    probe.start_array();
    bool first = true;
    for (const char* xpath : {"//*[local-name() = 'EventCap']", "//*[local-name() = 'SmartCap']"}) {
        XmlResults results(zarn_xml_query(doc, xpath));
        if (!results) continue;
        zarn_xml_node* parent = zarn_xml_xpath_get_first_result(results.get());
        for (zarn_xml_node* child = zarn_xml_node_get_children(parent); child;
             child = zarn_xml_node_get_next(child)) {
            if (zarn_xml_node_get_type(child) != ZARN_XML_ELEMENT_NODE) continue;
            XmlText value(zarn_xml_get_text(child));
            if (!zarn_true(value.get())) continue;
            const char* flag = zarn_xml_node_get_name(child);
            if (const hikvision_event_type* row = find_event_by_system_flag(flag ? flag : "")) {
                probe.add_entry(*row, first);
                first = false;
            } else {
                PROBE_LOG(ZARN_LOG_LEVEL_NOTICE, "Event type '%s' not found in the our map",
                          or_null_text(flag));
            }
        }
    }
}

void add_io_events(Probe& probe) {
    Reply reply = probe.get("/ISAPI/System/IO/capabilities", "IO caps");
    XmlDoc doc = probe.optional_document(reply);
    if (!doc) return;
    XmlText inputs = first_text(doc.get(), "/*[local-name() = 'IOCap']/*[local-name() = 'IOInputPortNums']");
    if (inputs && std::atoi(inputs.get()) > 0) probe.add_io_entry();
}

std::string probe_device(zarn_discovery_item* item, const char* host, const char* port, const char* user,
                         const char* password) {
    Probe probe(host, port, user, password);
    {
        Reply reply = probe.get("/ISAPI/System/deviceInfo", "sysinfo");
        XmlDoc doc = probe.document(reply, "Could not get device information. Response code: %ld",
                                    "Could not parse device information response");
        __zarn_string_field_set(&item->__field_mgr, &item->type, "Hikvision");
        set_field(item, item->name, doc.get(), "/*[local-name() = 'DeviceInfo']/*[local-name() = 'model']");
        set_field(item, item->firmware, doc.get(),
                  "/*[local-name() = 'DeviceInfo']/*[local-name() = 'firmwareVersion']");
        set_field(item, item->serial, doc.get(),
                  "/*[local-name() = 'DeviceInfo']/*[local-name() = 'serialNumber']");
    }
    Reply reply = probe.get("/ISAPI/System/capabilities", "event caps");
    XmlDoc caps = probe.document(
        reply, "Could not get system capabilities. Response code: %ld. Consider to upgrade device firmware.",
        "Could not parse system capabilities response");
    XmlText channel_caps = first_text(caps.get(), "//*[local-name() = 'isSupportChannelEventCap']");
    bool io_listed = false;
    if (zarn_true(channel_caps.get())) {
        Reply channels = probe.get("/ISAPI/Event/channels/capabilities", "channel event caps");
        XmlDoc doc = probe.document(channels,
                                    "Could not get supported event capabilities. Response code: %ld. "
                                    "Consider to upgrade device firmware.",
                                    "Could not parse event capabilities response");
        io_listed = add_channel_events(probe, doc.get());
    } else {
        add_system_events(probe, caps.get());
    }
    if (!io_listed) add_io_events(probe);
    return probe.finish_array();
}

}  // namespace

zarn_discovery_item* hikvision_sensor_probe(zarn_variable* args, char** error) {
    zarn_discovery_item* item = zarn_discovery_item_alloc(nullptr);
    const char* host = zarn_variable_find(args, "host");
    const char* port = zarn_variable_find(args, "port");
    const char* user = zarn_variable_find(args, "user");
    const char* password = zarn_variable_find(args, "password");
    try {
        if (!item) throw ProbeError{curl_easy_strerror(CURLE_OUT_OF_MEMORY)};
        if (!host || !*host) throw ProbeError{"No 'host' argument"};
        // No port given: the HTTP default, as a browser would use.
        std::string events = probe_device(item, host, port && *port ? port : kDefaultPort, user, password);
        zarn_variable_append(item->vars, _zarn_variable_new("SENSOREVENTS", events.c_str(), "", ZARN_POS));
    } catch (const ProbeError& e) {
        *error = __zarn_strdup(e.text.c_str(), ZARN_POS);
    } catch (const std::bad_alloc&) {
        *error = __zarn_strdup(curl_easy_strerror(CURLE_OUT_OF_MEMORY), ZARN_POS);
    }
    return item;
}

int run_probe_command(int fd, int argc, const char* const* argv) {
    if (argc < 4) return 1;
    const char* url = argv[3];
    zarn_cli(fd, "Probing '%s'. Please wait...\n", url);
    Category args = zarn::cxx::probe_args_from_url(url);
    if (!args) {
        zarn_cli(fd, "Wrong url: %s\n", url);
        return 0;
    }

    char* error = nullptr;
    Ao2Ref<zarn_discovery_item> item(hikvision_sensor_probe(zarn_category_first(args.get()), &error));
    if (error) {
        zarn_cli(fd, "ERROR: '%s'\n", error);
        __zarn_free(error, ZARN_POS);
        return 0;
    }
    if (!item) return 0;
    zarn_cli(fd, "Model:        '%s'\nFirmware:     '%s'\nSerial:       '%s'\n", item->name, item->firmware,
             item->serial);
    zarn_cli(fd, "Attrs:\n");
    for (zarn_variable* v = zarn_category_first(item->vars); v; v = v->next)
        zarn_cli(fd, "   %s: '%s'\n", v->name, v->value);
    return 0;
}

}  // namespace hik
