#pragma once
// Trace channels to the system log. Each channel is on only when its flag file
// was readable at start-up; a channel that is off formats nothing.
namespace tarnwick {

enum class TraceChannel { steps = 0, link = 1, mail = 2 };

struct TraceFlags {
    int channel[3] = {0, 0, 0};
};

extern TraceFlags trace_flags;

// Sets each flag from its flag file (readable means on).
void read_trace_flags();
void read_trace_flags_from(const char* flag1, const char* flag2, const char* flag3);

// Opens the system log (ident "Tarnwick", local7, connect at once) and the
// descriptor that the time-out handler writes through.
void open_trace_log();

// Opens the system log again with the proxy's ident after it was closed
// (closing forgets the ident).
void reopen_trace_log();

// A start-up failure the daemon cannot run past: written to the system log
// (priority error) whether or not a trace channel is on.
void log_start_failure(const char* text);

// One record of the mail log: facility mail, priority info, the ident
// "Tarnwick", whatever the trace flags say.
void log_mail_record(const char* text);

void debug_log1(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug_log2(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug_log3(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Async-signal-safe form of debug_log3 for the time-out handler: writes one
// record through the descriptor opened by open_trace_log, or nothing.
void debug_log3_from_signal(const char* text) noexcept;

}  // namespace tarnwick
