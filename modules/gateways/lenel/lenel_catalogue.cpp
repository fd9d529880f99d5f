#include "lenel_catalogue.hpp"

#include <cstdio>
#include <cstring>

#include "zarn/logger.h"

namespace lenel {

namespace {

// One integer property of an item's property map.
bool int_property(const zarn_json* map, const char* name, int& out) {
    auto value = member_integer(map, name);
    if (!value) return false;
    out = static_cast<int>(*value);
    return true;
}

std::string named_element(const char* id, const char* name) {
    std::string element = "{\"id\":";
    append_json_string(element, id);
    element += ",\"name\":";
    append_json_string(element, name);
    element += '}';
    return element;
}

// The property maps of a page's items, in order; false with `error` at the first item that has none.
template <typename Fn>
bool for_each_map(const Page& page, const std::string& absent, const std::string& no_map, std::string& error,
                  Fn&& fn) {
    for (size_t i = 0; i < page.count; ++i) {
        const zarn_json* item = zarn_json_array_get(page.items, i);
        if (!is_object(item)) {
            error = absent;
            return false;
        }
        const zarn_json* map = member(item, "property_value_map");
        if (!is_object(map)) {
            error = no_map;
            return false;
        }
        if (!fn(map)) return false;
    }
    return true;
}

}  // namespace

std::string page_query(long page) {
    return "&page_size=100&page_number=" + std::to_string(page);
}

Result<Page> read_page(const Reply& reply, const char* status_format) {
    using R = Result<Page>;
    if (reply.status != 200) return R::fail(bounded(status_format, reply.status));
    auto parsed = json_object_reply(reply, ContentTypes::json);
    if (!parsed) return R::fail(parsed.error);
    Page page;
    page.json = std::move(*parsed.value);
    auto count = member_integer(page.json.get(), "count");
    if (!count) return R::fail("The count wasn't received");
    page.items = member(page.json.get(), "item_list");
    if (!is_array(page.items)) return R::fail("Failed to get list of instances");
    if (*count < 0 || static_cast<uintmax_t>(*count) != zarn_json_array_size(page.items))
        return R::fail("Wrong count of instances in JSON");
    page.count = static_cast<size_t>(*count);
    return R::ok(std::move(page));
}

std::string instances_url(const GatewaySettings& s, const char* type_name) {
    return s.scheme + "://" + s.host + ":" + s.port +
           "/api/access/onguard/openaccess/instances?version=" + zarn::common::url_encoded(s.proto_version) +
           "&type_name=" + type_name;
}

std::string ack_history_url(const GatewaySettings& s, const std::string& since) {
    return instances_url(s, "Lnl_AlarmAckHistory") +
           "&filter=" + zarn::common::url_encoded("AckTimeUTC >= \"" + since + "\"");
}

bool read_listing(const std::string& fixed_url, const char* status_format, bool trace, const FetchFn& fetch,
                  const AddItemsFn& add, std::string& error) {
    PageSequence pages;
    for (;;) {
        const std::string url = fixed_url + page_query(pages.number());
        if (trace) zarn_debug(10, "Getting request url: '%s'\n", url.c_str());
        auto reply = fetch(url);
        if (!reply) {
            error = reply.error;
            return false;
        }
        if (trace)
            zarn_debug(10, "Response from '%s': %ld: '%s'\n", url.c_str(), reply.value->status,
                       reply.value->body.c_str());
        auto page = read_page(*reply.value, status_format);
        if (!page) {
            error = page.error;
            return false;
        }
        zarn_debug(10, "Was read %zu instances on page: %ld\n", page.value->count, pages.number());
        if (page.value->count == 0) return true;
        if (!add(*page.value, error)) return false;
        switch (pages.after(page.value->count, reply.value->body, error)) {
            case PageSequence::Next::fetch:
                break;
            case PageSequence::Next::done:
                return true;
            case PageSequence::Next::failed:
                return false;
        }
    }
}

PageSequence::Next PageSequence::after(size_t count, const std::string& body, std::string& error) {
    if (count != kPageSize) return Next::done;
    if (page_ > 1 && body == previous_) {
        error = bounded("Page %ld repeats the previous page", page_);
        return Next::failed;
    }
    if (page_ >= kMaxPages) {
        error = bounded("More than %ld pages", kMaxPages);
        return Next::failed;
    }
    previous_ = body;
    ++page_;
    return Next::fetch;
}

bool add_device_items(const char* kind, const Page& page, ArrayText& out, std::string& error) {
    struct Shape {
        const char* kind;
        const char* ids[3];  // integer properties, in reading order (null: none)
        const char* format;  // of the id text
    };
    static constexpr Shape kShapes[] = {
        {"Lnl_Panel", {"ID", nullptr, nullptr}, "%03d/000/000"},
        {"Lnl_Reader", {"PanelID", "ReaderID", nullptr}, "%03d/%03d/000"},
        {"Lnl_AlarmInput", {"PanelID", "AlarmPanelID", "InputID"}, "%03d/%03d/%03d"},
        {"Lnl_AlarmOutput", {"PanelID", "AlarmPanelID", "OutputID"}, "%03d/%03d/%03d"},
    };
    const Shape* shape = nullptr;
    for (const auto& s : kShapes)
        if (std::strcmp(s.kind, kind) == 0) shape = &s;
    if (!shape) {
        error = bounded("Unknown device kind %s", kind);
        return false;
    }
    auto property_failed = [&](const char* what) {
        error = bounded("Failed to parse %s %s", kind, what);
        zarn_log(LOG_ERROR, "Failed to parse '%s' devices\n", kind);
        return false;
    };
    return for_each_map(page, bounded("Failed to parse %s object", kind),
                        bounded("Failed to parse property value map for %s", kind), error,
                        [&](const zarn_json* map) {
                            int ids[3] = {0, 0, 0};
                            for (int i = 0; i < 3 && shape->ids[i]; ++i)
                                if (!int_property(map, shape->ids[i], ids[i]))
                                    return property_failed(shape->ids[i]);
                            const char* name = member_text(map, "Name");
                            if (!name) return property_failed("name");
                            char id[64];
                            std::snprintf(id, sizeof id, shape->format, ids[0], ids[1], ids[2]);
                            out.add(named_element(id, name));
                            return true;
                        });
}

bool add_event_category_items(const Page& page, ArrayText& out, std::string& error) {
    return for_each_map(page, "Failed to parse list of events", "Failed to parse property value map of event",
                        error, [&](const zarn_json* map) {
                            int type = 0, subtype = 0;
                            if (!int_property(map, "TypeID", type)) {
                                error = "Failed to parse type id of event";
                                return false;
                            }
                            if (!int_property(map, "SubtypeID", subtype)) {
                                error = "Failed to parse subtype id of event";
                                return false;
                            }
                            const char* description = member_text(map, "Description");
                            if (!description) {
                                error = "Failed to parse description of event";
                                return false;
                            }
                            char id[32];
                            std::snprintf(id, sizeof id, "%03d/%03d", type, subtype);
                            out.add(named_element(id, description));
                            return true;
                        });
}

bool add_ack_history_items(const Page& page, ArrayText& out, std::string& error) {
    return for_each_map(page, "Failed to parse list of events", "Failed to parse property value map of event",
                        error, [&](const zarn_json* map) {
                            int serial = 0, status = 0;
                            if (!int_property(map, "SerialNumber", serial)) {
                                error = "Failed to parse serial number of acknowledge";
                                return false;
                            }
                            if (!int_property(map, "AckStatus", status)) {
                                error = "Failed to parse ack status of event";
                                return false;
                            }
                            // An acknowledgement without a note carries a JSON null.
                            const zarn_json* note = member(map, "AckNote");
                            if (!is_type(note, ZARN_JSON_STRING) && !is_type(note, ZARN_JSON_NULL)) {
                                error = "Failed to parse ack_note of event";
                                return false;
                            }
                            const char* note_text = string_text(note);
                            std::string element = "{\"serial_number\":\"" + std::to_string(serial) +
                                                  "\",\"status\":\"" + std::to_string(status) +
                                                  "\",\"note\":";
                            append_json_string(element, note_text ? note_text : "");
                            element += '}';
                            out.add(element);
                            return true;
                        });
}

}  // namespace lenel
