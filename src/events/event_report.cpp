/*
 * Formats a text, puts it on a System V message queue and then takes one message off again, so
 * that lines do not pile up while nobody is waiting. The report functions differ in the queue key
 * and in where the text comes from; they all end in post_event(), which returns nothing, so a
 * caller is not told when a line was dropped.
 */
#include "events/event_report.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <syslog.h>
#include <unistd.h>

#include "common/limits.hpp"
#include "common/network.hpp"
#include "common/timeouts.hpp"
#include "trace/trace_log.hpp"

namespace tarnwick {

namespace {

constexpr long event_message_type = 1;
constexpr int event_queue_mode = 0660;
constexpr const char* event_line_format = "%s %s %d %s %u %u";

struct EventMessage {
    long type;
    char text[limits::event_text];
};

// Sends the line without waiting for ever: a queue that stays full drops it.
bool send_bounded(int queue, const EventMessage& message) {
    for (int attempt = 0; attempt < timeouts::event_send_attempts; ++attempt) {
        // IPC_NOWAIT makes a full queue fail with EAGAIN, which is retried after a pause, like an
        // interrupted call; another error ends the attempts at once.
        if (msgsnd(queue, &message, sizeof message.text, IPC_NOWAIT) == 0) return true;
        if (errno != EAGAIN && errno != EINTR) return false;
        usleep(timeouts::event_send_retry_microseconds);
    }
    return false;
}

// Takes one message of the event type back, without waiting: a reader
// blocked in msgrcv has been handed the proxy's message by the kernel
// already, and then there is nothing to take.
void take_back_one(int queue) {
    EventMessage message{};
    (void)msgrcv(queue, &message, sizeof message.text, event_message_type, MSG_NOERROR | IPC_NOWAIT);
}

void post_event(int queue_key, const char* format, va_list args) {
    const int queue = msgget(queue_key, IPC_CREAT | event_queue_mode);
    if (queue >= 0) {
        // Zeroed because the whole text array is sent, not just the formatted part.
        EventMessage message{};
        message.type = event_message_type;
        std::vsnprintf(message.text, sizeof message.text, format, args);
        if (send_bounded(queue, message))
            take_back_one(queue);
        else
            debug_log2("event line dropped: %s", message.text);
    }
    closelog();
    reopen_trace_log();
}

}  // namespace

// With the check on, a verdict of 0 gives 2 and a verdict of 1 gives 2 | 1 = 3; with it off, the
// verdict is ignored.
unsigned event_value(std::uint32_t check_on, std::uint32_t verdict) { return check_on ? (2u | verdict) : 0u; }

void report_event_on(int queue_key, const char* format, ...) {
    va_list args;
    va_start(args, format);
    post_event(queue_key, format, args);
    va_end(args);
}

void report_event(const char* format, ...) {
    va_list args;
    va_start(args, format);
    post_event(network::event_queue_key, format, args);
    va_end(args);
}

// The verdicts belong to the mail, so both values are worked out once and repeated for each
// recipient; without recipients nothing is sent.
void report_recipients_on(int queue_key, const SessionPolicy& record) {
    const unsigned spam = event_value(record.spam_check, record.is_spam);
    const unsigned virus = event_value(record.virus_check, record.is_virus);
    for (const auto& recipient : record.recipients)
        report_event_on(queue_key, event_line_format, "Orvik Say(EMAIL):", "ADDITION_ITEM", 0, recipient.c_str(), spam,
                        virus);
}

void report_recipients(const SessionPolicy& record) { report_recipients_on(network::event_queue_key, record); }

}  // namespace tarnwick
