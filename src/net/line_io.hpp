#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// Reads one line within the line time limit. CR LF ends a line and is
// removed; a bare LF ends it and stays its last character; a CR followed by
// anything else stays in the line. At most size minus the reserve characters
// are stored; a longer line comes in pieces. Returns the number of characters
// stored, or -1 when nothing was read.
//
// Bytes are received in blocks and kept per descriptor, so that a line costs
// a receive call or two instead of one per byte; what a line returns, and
// when, is the same as reading byte by byte.
int read_line(int fd, char* buffer, std::size_t size);

// One line read whole (read_whole_line).
struct LineRead {
    int stored = -1;          // characters stored in the buffer; -1 when no line could be read
    std::size_t bytes = 0;    // bytes taken from the stream, its line end included (more than most: too long)
    bool too_long = false;    // it had not ended within most bytes; the rest is not read
};

// Reads one line whole, however long it is: the part read_line would store
// is stored, the rest up to the line's end is read and dropped, so that the
// next reading starts at the next line. A line that has not ended within
// most bytes is not read further. The line's time limit covers it whole.
LineRead read_whole_line(int fd, char* buffer, std::size_t size, std::size_t most);

// Whether input is waiting on a descriptor: buffered, or in the socket.
bool input_pending(int fd);

// Drops what was buffered for a descriptor, and its TLS stream (it is being closed).
void forget_input(int fd);

// Drops what was received on a descriptor and not yet read as lines (the
// plain text a client sent behind its STARTTLS).
void drop_buffered_input(int fd);

// Ends a connection that is of no further use (a broken peer's): what was
// received and not read is dropped, every later read fails and every send
// fails; the descriptor stays open until its owner closes it.
void end_input(int fd);

// Carries the bytes of two connections both ways, unchanged, until either
// ends, neither side sends anything for idle_seconds, a side takes nothing
// for idle_seconds, or total_seconds have passed since the start, however
// the bytes trickle; bytes received before and not read as lines are not
// carried. The bytes each way are counted; the text says how it ended.
struct SpliceCounts {
    unsigned long long from_first = 0, from_second = 0;
    const char* ended_by = "";
};
SpliceCounts splice_connections(int first, int second, int idle_seconds, int total_seconds);

// Sends text followed by suffix; 0 when everything was sent, -1 on failure.
int send_line_raw(int fd, std::string_view text, std::string_view suffix);

// Formats one line and sends it with CR LF; 0 or -1.
int send_line(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sends every byte of a buffer; 0 or -1.
int send_all(int fd, std::string_view bytes);

// Every write of the relay is a whole line, reply or batch: send each at
// once instead of holding small segments back for acknowledgements.
void send_promptly(int socket);

// A reply line is final when it has at most three characters or its fourth
// character is not a hyphen.
bool is_final_reply_line(std::string_view line);

// Whether a reply line of more than three characters begins with one of digits.
bool reply_begins_with(std::string_view line, std::string_view digits);

// Whether a text may go into an outgoing command: no CR, LF or NUL.
bool is_safe_command_text(std::string_view text);

// Whether an address may go between the angle brackets of a command the
// proxy makes ("MAIL FROM:<%s>", "RCPT TO:<%s>"): as above, and no angle
// bracket, which would end the path early and make the rest parameters.
bool is_safe_path_text(std::string_view address);

// Why the last read_line failed, for traces.
const char* read_failure_reason();

}  // namespace tarnwick
