#include "trace/trace_log.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "common/limits.hpp"
#include "common/paths.hpp"

namespace tarnwick {

TraceFlags trace_flags;

namespace {

constexpr const char* syslog_ident = "Tarnwick";
// Indexed by the value of TraceChannel, so the order must match the enum.
constexpr int channel_priority[3] = {LOG_INFO, LOG_INFO, LOG_WARNING};

// Datagram socket to the log socket, kept open for the signal handler.
int signal_trace_fd = -1;
// Offset of local time from UTC when the log was opened, for stamps made in the handler.
long local_offset_seconds = 0;

void write_trace(TraceChannel channel, const char* format, va_list args) {
    const int index = static_cast<int>(channel);
    if (!trace_flags.channel[index]) return;
    const int saved_errno = errno;  // callers trace errno after a failed call
    char text[limits::trace_buffer];
    // Text longer than the buffer is cut, not refused.
    std::vsnprintf(text, sizeof text, format, args);
    syslog(channel_priority[index], "%d:%d: %s", static_cast<int>(getppid()), static_cast<int>(getpid()), text);
    errno = saved_errno;
}

// Appends a decimal number without any library call that may allocate.
char* append_number(char* out, long value) {
    // Digits come out lowest first and are copied back in reverse. The do loop gives 0 its one
    // digit. There is no end check, so the caller must leave room.
    char digits[24];
    int count = 0;
    if (value < 0) { *out++ = '-'; value = -value; }
    do { digits[count++] = static_cast<char>('0' + value % 10); value /= 10; } while (value > 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

char* append_text(char* out, const char* end, const char* text) {
    while (*text && out < end) *out++ = *text++;
    return out;
}

// Takes values from 0 to 99: with a space as pad 5 becomes " 5", as the day needs, and with '0' it
// becomes "05", as the time needs.
char* append_two_digits(char* out, long value, char pad) {
    *out++ = value >= 10 ? static_cast<char>('0' + value / 10) : pad;
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

// The log's "Mmm dd hh:mm:ss" stamp by arithmetic alone (days to civil date).
char* append_stamp(char* out, const char* end) {
    static constexpr const char* months[] = {"Jan ", "Feb ", "Mar ", "Apr ", "May ", "Jun ",
                                             "Jul ", "Aug ", "Sep ", "Oct ", "Nov ", "Dec "};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long local = static_cast<long>(now.tv_sec) + local_offset_seconds;
    const long days = local / 86400, seconds = local % 86400;
    // Counts days from 1 March of year 0, so that a leap day falls at the end of its year. An era
    // is 400 years, or 146097 days, after which the calendar repeats.
    const long shifted = days + 719468, era = shifted / 146097, day_of_era = shifted - era * 146097;
    const long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March as 0. For 1 January 1970 day_of_year is 306, which gives month_index
    // 10, day 1 and month 1.
    const long month_index = (5 * day_of_year + 2) / 153;
    const long day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const long month = month_index < 10 ? month_index + 3 : month_index - 9;
    out = append_text(out, end, months[month - 1]);
    out = append_two_digits(out, day, ' ');
    *out++ = ' ';
    out = append_two_digits(out, seconds / 3600, '0');
    *out++ = ':';
    out = append_two_digits(out, seconds / 60 % 60, '0');
    *out++ = ':';
    out = append_two_digits(out, seconds % 60, '0');
    *out++ = ' ';
    return out;
}

}  // namespace

// A missing file and an unreadable one both turn the channel off. access tests with the real user
// id, not the effective one.
void read_trace_flags_from(const char* flag1, const char* flag2, const char* flag3) {
    trace_flags.channel[0] = access(flag1, R_OK) == 0 ? 1 : 0;
    trace_flags.channel[1] = access(flag2, R_OK) == 0 ? 1 : 0;
    trace_flags.channel[2] = access(flag3, R_OK) == 0 ? 1 : 0;
}

void read_trace_flags() { read_trace_flags_from(paths::trace_flag_1, paths::trace_flag_2, paths::trace_flag_3); }

void open_trace_log() {
    openlog(syslog_ident, LOG_NDELAY, LOG_LOCAL7);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Worked out here because localtime_r may not be called from a signal handler.
    if (localtime_r(&now, &local)) local_offset_seconds = local.tm_gmtoff;
    // The second test keeps a repeated call from opening another socket and losing the first.
    if (!trace_flags.channel[static_cast<int>(TraceChannel::mail)] || signal_trace_fd >= 0) return;
    // Held for the process's whole life and inherited by every child.
    signal_trace_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (signal_trace_fd < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array, which was zeroed, so the path stays terminated.
    std::strncpy(address.sun_path, paths::syslog_socket, sizeof address.sun_path - 1);
    if (connect(signal_trace_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(signal_trace_fd);
        // With -1 the handler's function writes nothing.
        signal_trace_fd = -1;
    }
}

// Leaves the handler's socket and the local time offset as they are.
void reopen_trace_log() { openlog(syslog_ident, LOG_NDELAY, LOG_LOCAL7); }

// Passed as an argument, so a percent sign in text is not taken for a format.
void log_start_failure(const char* text) { syslog(LOG_ERR, "%s", text); }

void log_mail_record(const char* text) { syslog(LOG_MAIL | LOG_INFO, "%s", text); }

void debug_log1(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_trace(TraceChannel::steps, format, args);
    va_end(args);
}

void debug_log2(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_trace(TraceChannel::link, format, args);
    va_end(args);
}

// The mail channel, the one logged as a warning. Not for signal handlers; debug_log3_from_signal
// serves those.
void debug_log3(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_trace(TraceChannel::mail, format, args);
    va_end(args);
}

void debug_log3_from_signal(const char* text) noexcept {
    if (!trace_flags.channel[static_cast<int>(TraceChannel::mail)] || signal_trace_fd < 0) return;
    // The 64 extra bytes hold the priority, stamp, name and both process ids, which the unchecked
    // appends rely on; only a long text is cut at end. The send does not wait, so a full log
    // socket loses the record instead of blocking the handler.
    char record[limits::trace_buffer + 64];
    char* const end = record + sizeof record;
    // Facility 23 times 8 plus severity 4 is 188; it must agree with LOG_LOCAL7 and the mail entry
    // of channel_priority.
    char* out = append_text(record, end, "<188>");  // local7, warning
    out = append_stamp(out, end);
    out = append_text(out, end, "Tarnwick: ");
    out = append_number(out, getppid());
    *out++ = ':';
    out = append_number(out, getpid());
    out = append_text(out, end, ": ");
    out = append_text(out, end, text);
    (void)send(signal_trace_fd, record, static_cast<std::size_t>(out - record), MSG_DONTWAIT);
}

}  // namespace tarnwick
