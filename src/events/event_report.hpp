#pragma once
#include "policy/session_policy.hpp"

namespace tarnwick {

// One event on the appliance's event queue (System V, key 82266789): a
// 256-byte text of at most 255 characters with message type 1, sent and then
// received back, as the queue's reader expects.
void report_event(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report_event_on(int queue_key, const char* format, ...) __attribute__((format(printf, 2, 3)));

// One event line per recipient of the finished mail:
// "Orvik Say(EMAIL): ADDITION_ITEM 0 <recipient> <spam value> <virus value>".
void report_recipients(const SessionPolicy& record);
void report_recipients_on(int queue_key, const SessionPolicy& record);

// 0 when the check is off, else 2 or-ed with the verdict (2 clean, 3 found).
unsigned event_value(std::uint32_t check_on, std::uint32_t verdict);

}  // namespace tarnwick
