#include "lenel_ack.hpp"

#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "lenel_logged.hpp"
#include "lenel_translation.hpp"
#include "zarn/logger.h"

extern "C" void lenel_ack_event_destroy(void* item) {
    auto* ack = static_cast<lenel_ack_event*>(item);
    if (ack->entry) zarn_json_unref(ack->entry);
    ack->entry = nullptr;
}

namespace lenel {

namespace {

constexpr char kConfirmed[] = "{\"value\":\"1\"}";

// The text of classifier `name`'s "value", or null after logging the step that failed.
const char* classifier_value(const zarn_json* classifiers, const char* name, const char* missing,
                             const char* no_value) {
    const zarn_json* classifier = member(classifiers, name);
    if (!classifier) {
        zarn_log(LOG_ERROR, "%s", missing);
        return nullptr;
    }
    const char* value = member_text(classifier, "value");
    if (!value) zarn_log(LOG_ERROR, "%s", no_value);
    return value;
}

// A whole decimal number of event time, or nothing.
std::optional<int64_t> event_time_text(const char* text) {
    if (!text || !*text) return std::nullopt;
    int64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        value = value * 10 + (*p - '0');
        if (value > kLastEventTime) return std::nullopt;
    }
    return value;
}

}  // namespace

Ao2Ref<lenel_ack_event> new_ack_item(zarn_json* entry) {
    Ao2Ref<lenel_ack_event> item(static_cast<lenel_ack_event*>(
        __ao2_alloc(sizeof(lenel_ack_event), lenel_ack_event_destroy, 0, "", ZARN_POS)));
    if (item) item->entry = zarn_json_ref(entry);
    return item;
}

Queue new_ack_queue() {
    return Queue(zarn_queue_create(0, 0, 0, kAckQueueWaitMs));
}

int enqueue_ack_entry(zarn_queue* queue, zarn_json* entry) {
    Ao2Ref<lenel_ack_event> item = entry ? new_ack_item(entry) : Ao2Ref<lenel_ack_event>();
    errno = entry ? 0 : EINVAL;
    if (!item || !queue || zarn_queue_enqueue(queue, item.get(), 0) == -1) {
        const int why = errno ? errno : ENOMEM;
        zarn_log(LOG_ERROR, "Could not pass event to queue for acknowledge: %s\n",
                 std::error_code(why, std::generic_category()).message().c_str());
        return -1;
    }
    return 0;
}

std::string poll_path(const char* host_guid) {
    return std::string("/api/auditlog-reader/acknowledge/not-confirmed/entries?plinthId=") +
           zarn::common::url_encoded(host_guid ? host_guid : "");
}

std::vector<Json> poll_reply_entries(const char* reply, const std::string& objid) {
    std::vector<Json> taken;
    Json parsed = parse_object(reply);
    if (!parsed) {
        zarn_log(LOG_ERROR, "Cannot process response from HTTP API. It's not correct json.\n");
        return taken;
    }
    const zarn_json* outer = member(parsed.get(), "entries");
    if (!is_object(outer)) {
        zarn_log(LOG_ERROR, "Failed to parse 'entries'\n");
        return taken;
    }
    const zarn_json* entries = member(outer, "entries");
    if (!is_array(entries) || zarn_json_array_size(entries) == 0) {
        zarn_debug(10, "Failed to parse 'entries array'\n");
        return taken;
    }
    for (size_t i = 0, n = zarn_json_array_size(entries); i < n; ++i) {
        zarn_json* entry = zarn_json_array_get(entries, i);
        if (!is_object(entry)) {
            zarn_log(LOG_ERROR, "Failed to parse event object\n");
            break;
        }
        const zarn_json* witness = member(entry, "witness");
        if (!is_array(witness) || zarn_json_array_size(witness) == 0) {
            zarn_log(LOG_ERROR, "Failed to parse 'witness' field (not an array)\n");
            break;
        }
        const char* first = string_text(zarn_json_array_get(witness, 0));
        if (!first) {
            zarn_log(LOG_ERROR, "Failed to parse first witness of event\n");
            continue;
        }
        if (objid != first) continue;
        taken.emplace_back(zarn_json_ref(entry));
    }
    return taken;
}

int parse_ack_event(lenel_ack_event& item) {
    const zarn_json* entry = item.entry;
    item.context = member_text(entry, "context");
    if (!item.context) {
        zarn_log(LOG_ERROR, "Failed to parse 'context'\n");
        return -1;
    }
    const zarn_json* v2 = member(entry, "v2");
    if (!v2) {
        zarn_log(LOG_ERROR, "Failed to parse 'v2'\n");
        return -1;
    }
    const zarn_json* classifiers = member(v2, "classifiers");
    if (!classifiers) {
        zarn_log(LOG_ERROR, "Failed to parse 'classifiers'\n");
        return -1;
    }
    const char* alarm = classifier_value(classifiers, "ALARM-ID", "Failed to parse alarm ID\n",
                                         "Failed to parse value of ALARM-ID\n");
    if (!alarm) return -1;
    const char* serial = classifier_value(classifiers, "SERIAL-NUMBER", "Failed to parse serial number\n",
                                          "Failed to parse value of SERIAL_NUMBER\n");
    if (!serial) return -1;
    const char* panel = classifier_value(classifiers, "PANEL-ID", "Failed to parse panel id\n",
                                         "Failed to parse value of PANEL-ID\n");
    if (!panel) return -1;
    const char* stamp = classifier_value(classifiers, "TIMESTAMP", "Failed to parse timestamp\n",
                                         "Failed to parse value of TIMESTAMP\n");
    if (!stamp) return -1;
    const auto when = event_time_text(stamp);
    if (!when) {
        zarn_log(LOG_ERROR, "Failed to parse value of TIMESTAMP\n");
        return -1;
    }
    // Leading decimal digits (0 when none), narrowed to the field's width.
    item.alarm_id = static_cast<uint8_t>(std::strtoll(alarm, nullptr, 10));
    item.serial_number = static_cast<int32_t>(std::strtoll(serial, nullptr, 10));
    item.panel_id = static_cast<uint16_t>(std::strtoll(panel, nullptr, 10));
    item.timestamp = *when;
    item.ack_notes = nullptr;

    const zarn_json* note = member(classifiers, "note_ack");
    if (!note) {
        zarn_log(LOG_WARNING, "Failed to parse note_ack\n");
        return 0;
    }
    const zarn_json* attrs = member(note, "attrs");
    if (!attrs) {
        zarn_log(LOG_ERROR, "Failed to parse attrs of note_ack\n");
        return -1;
    }
    item.ack_notes = member_text(attrs, "text");
    if (!item.ack_notes) {
        zarn_log(LOG_ERROR, "Failed to parse text of note_ack\n");
        return -1;
    }
    return 0;
}

std::string alarm_time_text(int64_t timestamp) {
    return utc_text(timestamp);
}

std::string ack_request_body(const lenel_ack_event& item) {
    std::string body =
        "{\"type_name\":\"Lnl_IncomingEvent\", \"property_value_map\":{}, "
        "\"method_name\":\"AcknowledgeAlarm\", "
        "\"in_parameter_value_map\":{      \"CurrentAckStatus\":0,      \"SerialNumber\":" +
        std::to_string(item.serial_number) + ",      \"AlarmTime\": \"" + alarm_time_text(item.timestamp) +
        "+00:00\",      \"PanelID\": " + std::to_string(item.panel_id) +
        ",      \"AlarmID\": " + std::to_string(item.alarm_id);
    if (item.ack_notes) {
        body += ",      \"AckStatus\": 2,      \"AckNotes\": ";
        append_json_string(body, item.ack_notes);
        body += " }}";
    } else {
        body += ",      \"AckStatus\": 1 }}";
    }
    return body;
}

int push_ack_confirmation(const std::string& objid, const lenel_ack_event& item, AuditPushFn push) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    Ao2Ref<zarn_auditentry> entry(zarn_auditentry_alloc(objid.c_str(), 6, item.context, &now));
    if (!entry) {
        zarn_log(LOG_ERROR, "Failed to create audit entry for guid: '%s'\n", or_null_text(item.context));
        return -1;
    }
    zarn_auditentry_add_classifier2(entry.get(), "ACK", kConfirmed);
    zarn_auditentry_add_classifier2(entry.get(), "ACK-CONFIRM", kConfirmed);
    const zarn_json* witness = member(item.entry, "witness");
    if (!is_array(witness) || zarn_json_array_size(witness) == 0) {
        zarn_log(LOG_ERROR, "Failed to parse 'witness' field (not an array)\n");
        return -1;
    }
    for (size_t i = 1, n = zarn_json_array_size(witness); i < n; ++i)
        if (const char* id = string_text(zarn_json_array_get(witness, i)))
            zarn_auditentry_add_witness(entry.get(), id);
    zarn_auditentry_dump(entry.get());
    push(entry.get());
    return 0;
}

void process_ack_batch(void** items, size_t count, const AcknowledgeFn& acknowledge) {
    std::vector<Ao2Ref<lenel_ack_event>> batch;
    batch.reserve(count);
    for (size_t i = 0; i < count; ++i) batch.emplace_back(static_cast<lenel_ack_event*>(items[i]));
    for (auto& item : batch) {
        if (!item) {
            zarn_debug(1, "Event acknowledgment queue: stopping asynch processing\n");
            break;
        }
        if (parse_ack_event(*item.get()) == -1) {
            zarn_log(LOG_ERROR, "Failed to parse acknowledge event\n");
        } else if (acknowledge(*item.get()) == -1) {
            zarn_log(LOG_ERROR, "Can't be created acknowledge for event: %d\n", item->serial_number);
        }
        item.reset();
    }
}

}  // namespace lenel
