// Alarm acknowledgement, the parts that need no server: the host's list of acknowledged entries read into
// queue items, an item's fields read from its audit entry, the AcknowledgeAlarm body, the confirming audit
// entry, and the handling of one drained batch of the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lenel_state.hpp"

extern "C" {

// One acknowledgement to send. Producers fill only `entry` (one reference held); parse_ack_event fills the
// rest, the texts borrowed from `entry`.
struct lenel_ack_event {
    int32_t serial_number;
    uint8_t alarm_id;
    uint16_t panel_id;
    int64_t timestamp;
    const char* ack_notes;  // null when the operator wrote no note
    const char* context;
    zarn_json* entry;
};

// Releases `entry`.
void lenel_ack_event_destroy(void* item);
}

namespace lenel {

// How long a drain of the acknowledgement queue waits for items, so that the thread polls and sees the stop
// flag again.
inline constexpr int kAckQueueWaitMs = 500;
inline constexpr size_t kAckBatch = 60;

// A new item holding a new reference to the entry, or null.
Ao2Ref<lenel_ack_event> new_ack_item(zarn_json* entry);

// A new acknowledgement queue whose drains wait at most kAckQueueWaitMs.
Queue new_ack_queue();
// Queues an item for the entry (the queue takes its own reference). 0, or -1 after logging the queue's
// refusal.
int enqueue_ack_entry(zarn_queue* queue, zarn_json* entry);

// "/api/auditlog-reader/acknowledge/not-confirmed/entries?plinthId=<guid>".
std::string poll_path(const char* host_guid);

// The entries of the host's reply that this gateway produced (first witness `objid`), as new references, in
// order. Problems are logged; an entry that cannot be read ends the reply (or, with an unreadable first
// witness, is skipped).
std::vector<Json> poll_reply_entries(const char* reply, const std::string& objid);

// Reads the item's fields from its entry. 0, or -1 after logging.
int parse_ack_event(lenel_ack_event& item);

// "YYYY-MM-DDTHH:MM:SS" of the alarm time, in UTC.
std::string alarm_time_text(int64_t timestamp);
// The AcknowledgeAlarm request: status 2 with the operator's note (JSON-escaped), 1 without.
std::string ack_request_body(const lenel_ack_event& item);

// Pushes the entry that marks the acknowledged one as acknowledged and confirmed. 0, or -1 after logging.
int push_ack_confirmation(const std::string& objid, const lenel_ack_event& item, AuditPushFn push);

// Sends one acknowledgement (AcknowledgeAlarm, then the confirmation): 0 or -1.
using AcknowledgeFn = std::function<int(lenel_ack_event&)>;

// Handles one batch taken off the queue (the references move here): each item is read and acknowledged in
// order; a null item ends the batch. Every item is released, also those after a null one.
void process_ack_batch(void** items, size_t count, const AcknowledgeFn& acknowledge);

}  // namespace lenel
