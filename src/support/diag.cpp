/*
 * Turns a severity, a format and its arguments into printable text and hands it to the registered
 * outputs in the order they were added. The public printing functions go through diag_vprint,
 * which expands "%m", formats into a shared buffer and replaces unprintable characters. Buffers,
 * output list and ending count are globals used without a lock, so calls from several threads must
 * not overlap.
 */
#include "support/diag.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "support/mymalloc.hpp"
#include "support/vstream.hpp"
#include "support/vstring.hpp"

namespace tarnwick {

namespace {

constexpr const char* program_name = "unknown";
// Indexed by DiagLevel, so the order must match the enum and level_count the number of names.
constexpr const char* level_names[] = {"info", "warning", "error", "fatal", "panic"};
constexpr int level_count = 5;
constexpr long message_buffer_size = 100;
constexpr int fatal_exit_status = 1;
constexpr unsigned ending_pause_seconds = 1;

// Reused by the next diagnostic: an output that wants to keep its text must copy it.
vstring* message_buffer;
vstring* expansion_buffer;
diag_output_fn* outputs;
int output_count;
void (*fatal_hook)();
int ending_count;

// Every "%m" becomes the text of error; other conversions are kept whole, so
// "%%m" stays as it is.
const char* expand_error_text(const char* format, int error) {
    if (!expansion_buffer) expansion_buffer = vstring_alloc(message_buffer_size);
    vstring_reset(expansion_buffer);
    for (const char* cp = format; *cp; ++cp) {
        if (*cp == '%' && cp[1] == 'm') {
            for (const char* text = std::strerror(error); *text; ++text) vbuf_put(&expansion_buffer->buf, *text);
            ++cp;
        } else if (*cp == '%' && cp[1] != 0) {
            vbuf_put(&expansion_buffer->buf, *cp++);
            vbuf_put(&expansion_buffer->buf, *cp);
        } else {
            vbuf_put(&expansion_buffer->buf, *cp);
        }
    }
    vstring_terminate(expansion_buffer);
    return vstring_str(expansion_buffer);
}

void print_to_stream(vstream* stream, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vstream_vfprintf(stream, format, ap);
    va_end(ap);
}

// The default output: the program name, the level name but for info, the text.
void standard_error_output(int level, const char* text) {
    if (level < 0 || level >= level_count) diag_panic("invalid severity level: %d", level);
    if (level == diag_level_info)
        print_to_stream(&vstream_err, "%s: %s\n", program_name, text);
    else
        print_to_stream(&vstream_err, "%s: %s: %s\n", program_name, level_names[level], text);
    (void)vstream_flush_all(&vstream_err);
}

}  // namespace

void diag_output_add(diag_output_fn output) {
    // The array grows by one entry per call. The first one needs mymalloc, because myrealloc
    // panics on a null pointer.
    const long size = static_cast<long>(sizeof(diag_output_fn)) * (output_count + 1);
    outputs = static_cast<diag_output_fn*>(output_count == 0 ? mymalloc(size) : myrealloc(outputs, size));
    outputs[output_count++] = output;
}

void diag_vprint(int level, const char* format, va_list ap) {
    if (!message_buffer) message_buffer = vstring_alloc(message_buffer_size);
    const int error = errno;
    // The error text goes into the format before the arguments are applied: for ENOENT, "open %s:
    // %m" first becomes "open %s: No such file or directory".
    vstring_vformat(message_buffer, expand_error_text(format, error), ap);
    // A line feed inside the text becomes "?" as well, so one diagnostic stays on one line.
    for (char* cp = vstring_str(message_buffer); *cp; ++cp)
        if (!std::isprint(static_cast<unsigned char>(*cp))) *cp = '?';
    // The default is installed only if no output exists at the first diagnostic; outputs added
    // later then join it rather than replace it.
    if (output_count == 0) diag_output_add(standard_error_output);
    for (int i = 0; i < output_count; ++i) outputs[i](level, vstring_str(message_buffer));
}

void diag_info(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    diag_vprint(diag_level_info, format, ap);
    va_end(ap);
}

void diag_warn(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    diag_vprint(diag_level_warning, format, ap);
    va_end(ap);
}

void diag_fatal(const char* format, ...) {
    // The count is shared with diag_panic. If an output fails while this message is being printed,
    // the nested call finds a count of 2, prints nothing and just ends the process, which stops
    // endless recursion.
    if (++ending_count == 1) {
        va_list ap;
        va_start(ap, format);
        diag_vprint(diag_level_fatal, format, ap);
        va_end(ap);
        if (fatal_hook) fatal_hook();
    }
    sleep(ending_pause_seconds);
    std::exit(fatal_exit_status);
}

void diag_panic(const char* format, ...) {
    if (++ending_count == 1) {
        va_list ap;
        va_start(ap, format);
        diag_vprint(diag_level_panic, format, ap);
        va_end(ap);
    }
    sleep(ending_pause_seconds);
    // Unlike std::exit in diag_fatal, abort runs no exit handlers or static destructors.
    std::abort();
}

}  // namespace tarnwick
