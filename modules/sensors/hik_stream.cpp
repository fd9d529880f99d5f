#include "hik_stream.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "zarn/logger.h"
#include "zarn/utils.h"

// The lines written for one alert document name process_event, whichever of its helpers writes them.
#define EVENT_LOG(level, ...) zarn_log((level), __FILE__, __LINE__, "process_event", __VA_ARGS__)

namespace hik {

namespace {

constexpr int kAuditKindSensor = 3;
// A sighting this long after the start of its occurrence (whole seconds) begins a new occurrence.
constexpr long long kOccurrenceSeconds = 14;
// A sighting within this many whole seconds of the last report is not reported again.
constexpr long long kRepeatSeconds = 1;
constexpr char kEventSource[] = "{\"value\":\"sensor\"}";
constexpr char kAckRequired[] = "{\"value\":\"0\",\"attrs\":{\"REQUIRE\":\"1\"}}";

long long to_ms(const timeval& tv) {
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Milliseconds stored as a decimal text in member `key` of the body (0 when unreadable).
long long stored_ms(const zarn_json* body, const char* key) {
    const char* text = zarn_json_string_get(zarn_json_object_get(body, key));
    return text ? std::strtoll(text, nullptr, 10) : 0;
}

void store_text(zarn_json* body, const char* key, const char* text) {
    zarn_json_string_set(zarn_json_object_get(body, key), text);
}

void store_ms(zarn_json* body, const char* key, long long ms) {
    char text[24];
    std::snprintf(text, sizeof text, "%lld", ms);
    store_text(body, key, text);
}

// Text form of a new time-based UUID, or nothing when the host could not make one.
std::optional<std::string> new_context(const timeval& now) {
    HostText uuid(reinterpret_cast<char*>(zarn_uuid_generate_time(&now)));
    if (!uuid) return std::nullopt;
    char text[40] = {};
    zarn_uuid_to_str(reinterpret_cast<const zarn_uuid*>(uuid.get()), text, sizeof text);
    return std::string(text);
}

// The associated devices' object ids (in array order), or nothing when the attribute is not a JSON array of
// texts.
std::optional<std::vector<std::string>> associated_devices(const char* attribute) {
    std::vector<std::string> ids;
    if (!attribute) return ids;
    Json parsed(zarn_json_load_string(attribute, 0));
    if (!parsed || zarn_json_typeof(parsed.get()) != ZARN_JSON_ARRAY) return std::nullopt;
    for (size_t i = 0, n = zarn_json_array_size(parsed.get()); i < n; ++i) {
        const char* id = zarn_json_string_get(zarn_json_array_get(parsed.get(), i));
        if (!id) return std::nullopt;
        ids.emplace_back(id);
    }
    return ids;
}

// The audit-entry body of a new occurrence, as JSON text.
std::string entry_body_text(const std::string& context, long long ms, const char* realm,
                            const char* description, const char* objid,
                            const std::vector<std::string>& associated) {
    std::string text = "{\"category\":47,\"context\":\"" + json_escape(context) + "\",\"created\":\"" +
                       std::to_string(ms) + "\",\"inited_at\":\"" + std::to_string(ms) + "\",\"realm\":\"" +
                       json_escape(realm ? realm : "") +
                       "\",\"v2\":{\"classifiers\":{\"message\":{\"attrs\":{\"text\":\"" +
                       json_escape(description ? description : "") + "\"}}}},\"witness\":[\"" +
                       json_escape(objid ? objid : "") + "\"";
    for (const auto& id : associated) text += ",\"" + json_escape(id) + "\"";
    text += "]}";
    return text;
}

// A new last_event record for the type, holding the body of its first occurrence; null after logging why not.
Ao2Ref<last_event> start_occurrence(hikvision_sensor_state& state, const char* event_type,
                                    const char* description, const timeval& now) {
    const char* attribute = zarn_variable_find(state.attrs, "ASSOCIATED_DEVICES");
    auto associated = associated_devices(attribute);
    if (!associated) {
        EVENT_LOG(ZARN_LOG_LEVEL_ERROR, "Failed to parse 'ASSOCIATED_DEVICES' attribute: '%s'", attribute);
        return {};
    }
    auto context = new_context(now);
    if (!context) {
        EVENT_LOG(ZARN_LOG_LEVEL_ERROR, "Could not generate a UUID for '%s'", event_type);
        return {};
    }
    std::string text =
        entry_body_text(*context, to_ms(now), state.realm.get(), description, state.objid, *associated);
    Json body(zarn_json_load_string(text.c_str(), 0));
    if (!body) {
        EVENT_LOG(ZARN_LOG_LEVEL_ERROR, "Could not parse json: '%s'", text.c_str());
        return {};
    }
    Ao2Ref<last_event> record(static_cast<last_event*>(
        __ao2_alloc(sizeof(last_event), last_event_destructor, 0, "", __FILE__, __LINE__, __func__)));
    if (!record) return {};
    record->name = __zarn_strdup(event_type, __FILE__, __LINE__, __func__);
    record->event = body.release();
    __ao2_link(state.last_events.get(), record.get(), 0, "link event into last_events container", __FILE__,
               __LINE__, __func__);
    return record;
}

// Applies the repeat rule to an existing occurrence: what this sighting is, with the body updated to match.
Sighting fold_sighting(zarn_json* body, const timeval& now) {
    const long long now_s = now.tv_sec;
    if (now_s - stored_ms(body, "inited_at") / 1000 > kOccurrenceSeconds) {
        auto context = new_context(now);
        if (!context) return Sighting::failed;
        store_text(body, "context", context->c_str());
        store_ms(body, "inited_at", to_ms(now));
        store_ms(body, "created", to_ms(now));
        return Sighting::new_occurrence;
    }
    if (now_s - stored_ms(body, "created") / 1000 <= kRepeatSeconds) return Sighting::repeat;
    store_ms(body, "created", to_ms(now));
    return Sighting::update;
}

// The texts of an alert's first eventType, eventState and eventDescription elements, in any namespace: what
// "//*[local-name() = 'eventType']" and its siblings find. One walk of the tree instead of three XPath
// queries, each of which would set up a whole evaluation context.
struct AlertFields {
    XmlText type, state, description;
    bool complete() const { return type && state && description; }
};

void collect_alert_fields(zarn_xml_node* node, AlertFields& fields) {
    for (; node && !fields.complete(); node = zarn_xml_node_get_next(node)) {
        if (zarn_xml_node_get_type(node) != ZARN_XML_ELEMENT_NODE) continue;
        const char* name = zarn_xml_node_get_name(node);
        XmlText* slot = nullptr;
        if (std::strcmp(name, "eventType") == 0)
            slot = &fields.type;
        else if (std::strcmp(name, "eventState") == 0)
            slot = &fields.state;
        else if (std::strcmp(name, "eventDescription") == 0)
            slot = &fields.description;
        if (slot && !*slot) slot->reset(zarn_xml_get_text(node));
        collect_alert_fields(zarn_xml_node_get_children(node), fields);
    }
}

AlertFields read_alert_fields(zarn_xml_doc* doc) {
    AlertFields fields;
    collect_alert_fields(zarn_xml_get_root(doc), fields);
    return fields;
}

void push_entry(const hikvision_sensor_state& state, const zarn_json* body, bool is_new, AuditPushFn push) {
    Ao2Ref<zarn_auditentry> entry(
        zarn_auditentry_alloc_internal(kAuditKindSensor, zarn_json_deep_copy(body)));
    if (!entry) return;
    const zarn_json* witness = zarn_json_object_get(body, "witness");
    for (size_t i = 1, n = zarn_json_array_size(witness); i < n; ++i)
        zarn_auditentry_add_snapshot(entry.get(), zarn_json_string_get(zarn_json_array_get(witness, i)));
    if (is_new) {
        zarn_auditentry_add_classifier2(entry.get(), "EVENT-SOURCE", kEventSource);
        if (state.ack_required) zarn_auditentry_add_classifier2(entry.get(), "ACK", kAckRequired);
    }
    push(entry.get());
}

}  // namespace

CutStep next_cut(std::string_view bytes) {
    const size_t open = bytes.find(kOpeningTag);
    const size_t close = bytes.find(kClosingTag);
    if (close != std::string_view::npos && (open == std::string_view::npos || close < open)) {
        // A closing tag without its opening tag: nothing up to it can be parsed.
        return {CutStep::discard, 0, close + kClosingTag.size()};
    }
    // Only the last bytes may be the start of an opening tag still arriving; binary parts between
    // documents must not pile up.
    const size_t keep = kOpeningTag.size() - 1;
    if (open == std::string_view::npos) {
        if (bytes.size() > keep) return {CutStep::discard, 0, bytes.size() - keep};
        return {};
    }
    if (close == std::string_view::npos) {
        if (bytes.size() - open > kMaxDocumentBytes) {
            const size_t next = bytes.find(kOpeningTag, open + 1);
            return {CutStep::oversized, open, next != std::string_view::npos ? next : bytes.size() - keep};
        }
        return {};
    }
    return {CutStep::document, open, close + kClosingTag.size()};
}

Sighting process_event(hikvision_sensor_state& state, zarn_xml_doc* doc, const timeval& now,
                       AuditPushFn push) {
    AlertFields fields = read_alert_fields(doc);
    XmlText& event_type = fields.type;
    XmlText& event_state = fields.state;
    XmlText& event_descr = fields.description;
    if (state.verbose_on())
        zarn_verbose("Parsed event: type:'%s', state:'%s', descr:'%s'", or_null_text(event_type.get()),
                     or_null_text(event_state.get()), or_null_text(event_descr.get()));
    if (!event_type || !event_state) {
        zarn_debug(8, "Alert without %s, skipping", event_type ? "eventState" : "eventType");
        return Sighting::ignored;
    }
    const std::string_view type = event_type.get();
    const std::string_view activity = event_state.get();
    if (type == "videoloss" && activity == "inactive") return Sighting::ignored;
    {
        Ao2Ref<hikvision_event_type> subscribed(
            static_cast<hikvision_event_type*>(__ao2_find(state.subscribed_events.get(), event_type.get(),
                                                          OBJ_SEARCH_KEY, "", __FILE__, __LINE__, __func__)));
        if (!subscribed) {
            zarn_debug(8, "Not subscribed to '%s', skipping", event_type.get());
            return Sighting::ignored;
        }
    }
    if (activity == "inactive") return Sighting::ignored;

    Ao2Ref<last_event> record(static_cast<last_event*>(__ao2_find(
        state.last_events.get(), event_type.get(), OBJ_SEARCH_KEY, "", __FILE__, __LINE__, __func__)));
    Sighting sighting;
    if (record) {
        sighting = fold_sighting(record->event, now);
    } else {
        // Devices that leave out the description still get a readable text.
        const char* description = event_descr.get();
        if (!description) {
            const hikvision_event_type* row = find_event_type(type);
            description = row ? row->description : event_type.get();
        }
        record = start_occurrence(state, event_type.get(), description, now);
        sighting = record ? Sighting::new_occurrence : Sighting::failed;
    }
    if (sighting != Sighting::new_occurrence && sighting != Sighting::update) return sighting;

    if (zarn_debug_enabled(8, ZARN_MODULE, __FILE__)) {
        JsonText dump(zarn_json_dump_string_format(record->event, 0));
        zarn_log(LOG_DEBUG, "Create event: '%s'", or_null_text(dump.get()));
    }
    push_entry(state, record->event, sighting == Sighting::new_occurrence, push);
    return sighting;
}

void AlertStream::report_skipped(std::string_view bytes) {
    ++skipped_total_;
    const bool cut = bytes.size() > kMaxQuotedBytes;
    zarn_log(LOG_ERROR, "Wrong content of response: '%.*s%s' (skipped; %llu skipped on this stream)",
             static_cast<int>(cut ? kMaxQuotedBytes : bytes.size()), bytes.data(), cut ? "..." : "",
             static_cast<unsigned long long>(skipped_total_));
}

AlertStream::Taken AlertStream::take_documents(const timeval& now, zarn_deliver_fn deliver,
                                               void* deliver_data) {
    Taken taken;
    // Everything before `used` is done with; the buffer is compacted once, when the pass ends.
    size_t used = 0;
    auto skip = [&](std::string_view rest, size_t begin, size_t end) {
        report_skipped(rest.substr(begin, end - begin));
        used += end;
        ++taken.skipped;
        if (deliver) deliver(nullptr, deliver_data);
    };
    for (;;) {
        const std::string_view rest = body_.view().substr(used);
        const CutStep step = next_cut(rest);
        switch (step.kind) {
            case CutStep::wait:
                body_.consume(used);
                return taken;
            case CutStep::discard:
                used += step.end;
                break;
            case CutStep::oversized:
                skip(rest, step.begin, step.end);
                break;
            case CutStep::document: {
                XmlDoc doc(
                    zarn_xml_read_memory(rest.data() + step.begin, static_cast<int>(step.end - step.begin)));
                if (!doc) {
                    // A document whose own end was damaged runs into the next one: only the bytes before the
                    // next opening tag are lost, and the cutter starts again there.
                    const size_t next = rest.substr(0, step.end).find(kOpeningTag, step.begin + 1);
                    skip(rest, step.begin, next != std::string_view::npos ? next : step.end);
                    break;
                }
                process_event(state_, doc.get(), now, push_);
                doc.reset();
                used += step.end;
                ++taken.documents;
                if (deliver) deliver(nullptr, deliver_data);
                break;
            }
        }
    }
}

}  // namespace hik
