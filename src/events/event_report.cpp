#include "events/event_report.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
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

std::string prepare_event_queue_on(int queue_key, uid_t uid, gid_t gid) {
    msqid_ds status{};
    const int made = msgget(queue_key, IPC_CREAT | IPC_EXCL | event_queue_mode);
    if (made >= 0) {
        if (msgctl(made, IPC_STAT, &status) == 0) {
            status.msg_perm.gid = gid;
            status.msg_perm.mode = event_queue_mode;
            (void)msgctl(made, IPC_SET, &status);
        }
        return {};
    }
    const int queue = msgget(queue_key, 0);
    if (queue < 0 || msgctl(queue, IPC_STAT, &status) != 0)
        return "the event queue cannot be made: " + std::string(std::strerror(errno)) + ": event lines are dropped";
    if (uid == 0) return {};
    const mode_t mode = status.msg_perm.mode;
    const bool may_send = status.msg_perm.uid == uid   ? (mode & S_IWUSR) != 0
                          : status.msg_perm.gid == gid ? (mode & S_IWGRP) != 0
                                                       : (mode & S_IWOTH) != 0;
    if (may_send) return {};
    char text[limits::trace_buffer];
    std::snprintf(text, sizeof text,
                  "the event queue (key %d, owner %u, group %u, mode %03o) does not let the service account send: event "
                  "lines are dropped (remove it with ipcrm -Q %d, or give it the account's group %u)",
                  queue_key, static_cast<unsigned>(status.msg_perm.uid), static_cast<unsigned>(status.msg_perm.gid),
                  static_cast<unsigned>(mode & 0777), queue_key, static_cast<unsigned>(gid));
    return text;
}

std::string prepare_event_queue(uid_t uid, gid_t gid) { return prepare_event_queue_on(network::event_queue_key, uid, gid); }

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

namespace {

// The event line's fields are separated by single blanks, and its reader
// counts them: a recipient is written there without the white space that a
// quoted local part may hold (the mail log and the quarantine envelope keep it).
std::string event_recipient(std::string address) {
    std::erase_if(address, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
    return address;
}

}  // namespace

void report_recipients_on(int queue_key, const SessionPolicy& record) {
    const unsigned spam = event_value(record.spam_check, record.is_spam);
    const unsigned virus = event_value(record.virus_check, record.is_virus);
    for (const auto& recipient : record.recipients)
        report_event_on(queue_key, event_line_format, "Orvik Say(EMAIL):", "ADDITION_ITEM", 0,
                        event_recipient(recipient).c_str(), spam, virus);
}

void report_recipients(const SessionPolicy& record) { report_recipients_on(network::event_queue_key, record); }

}  // namespace tarnwick
