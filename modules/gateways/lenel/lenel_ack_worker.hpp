// The acknowledgement thread: it asks the host for the entries operators acknowledged and this gateway has
// not confirmed yet, sends AcknowledgeAlarm to OnGuard for each, and pushes the confirming audit entry.
#pragma once

#include <chrono>

#include "lenel_ack.hpp"
#include "lenel_state.hpp"

namespace lenel {

// How often the host's list of unconfirmed acknowledgements is read.
inline constexpr std::chrono::milliseconds kAckPollPeriod{5000};
// The device attribute that shortens the poll period, for tests only: whole milliseconds from 1 to 3600000.
inline constexpr char kAckPollAttribute[] = "LENEL_ACK_POLL_MS";

// The poll period a device's LENEL_ACK_POLL_MS asks for (null: absent): kAckPollPeriod unless it is a whole
// number of milliseconds in range (another text is logged and ignored).
std::chrono::milliseconds ack_poll_period(const char* attribute);

// Starts the gateway's acknowledgement thread (its handle lives in the state, which must outlive it). The
// thread ends once the state's stop flag is set, within one bounded queue wait and one request. False when
// the thread cannot be started.
bool start_ack_thread(lenel_gateway_state& state, std::chrono::milliseconds poll_period = kAckPollPeriod);
// Sets the stop flag, wakes the thread and waits for it to end (nothing when none runs).
void stop_ack_thread(lenel_gateway_state& state);

// One read of the host's list: the entries this gateway produced are queued.
void acknowledge_polling(lenel_gateway_state& state);
// One drain of the queue (waits a bounded time for items): each item is read and acknowledged. Returns 0.
int acknowledge_event(lenel_gateway_state& state);
// Sends AcknowledgeAlarm for the item on the POST handle (under the session lock) and pushes the confirming
// entry. A 401 logs the gateway in again and saves the new token; the host's list still holds the entry, so
// the next poll sends it again. 0 or -1 (logged).
int generate_acknowledge(lenel_gateway_state& state, lenel_ack_event& item);

}  // namespace lenel
