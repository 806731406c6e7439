#pragma once
#include <string>
#include <sys/types.h>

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

// Made by the daemon before it leaves root, so that the sessions (running
// as the service account) can send: a new queue gets mode 0660 and the
// account's group, for the account to send and the appliance's reader (its
// owner or the group) to read. An existing queue is left as it is. An empty
// text, or a line saying why the account cannot send.
std::string prepare_event_queue_on(int queue_key, uid_t uid, gid_t gid);
std::string prepare_event_queue(uid_t uid, gid_t gid);

// 0 when the check is off, else 2 or-ed with the verdict (2 clean, 3 found).
unsigned event_value(std::uint32_t check_on, std::uint32_t verdict);

}  // namespace tarnwick
