#pragma once
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "policy/session_policy.hpp"

namespace tarnwick {

// The SYMBOLS exchange of the SPAMC protocol, version 1.3, with spamd on its
// Unix socket: the captured mail, led by three header lines that name the
// client, the envelope sender and the envelope recipients; back come the
// score and the names of the rules that fired.

// A connected socket, or -1.
int spamd_open();
int spamd_open_at(const char* path);

// Sends the request in full; 0, or -1 when a write failed.
int spamd_request(int socket, const SessionPolicy& record, std::time_t clock);

// The three added header lines, each ended by a bare line feed that a long
// address never pushes out (the address is shortened instead).
std::string spamd_received_line(const SessionPolicy& record, std::time_t clock);
std::string spamd_from_line(const SessionPolicy& record);
std::string spamd_to_line(const SessionPolicy& record);
// For a client that DNS block lists list (under the threshold), a fourth:
// "X-Tarnwick-DNSBL: zen.example.org (3), bl.example.net (1), sum 4" and a
// line feed, for a spamd rule to score; empty when no list lists it.
std::string spamd_block_list_line(const SessionPolicy& record);

// The client's reverse name as the Received line carries it: a confirmed
// host name as it is, else the word by which a receiving server (and spamd
// reading its line) says that the client has no reverse name.
inline constexpr std::string_view no_reverse_name = "unknown";
std::string received_client_name(const std::string& client_name);

// The client's EHLO name as the Received line carries it: a valid host name
// or address literal as it is, anything else with only its host-name
// characters (letters, digits, "-", "." and "_"; the rest is dropped), so
// that no client text plants a comment or an address that spamd would take
// for the relay's.
std::string received_helo_name(const std::string& helo_name);

// Reads the answer: its score text and its rule list. 0, or -1 when the
// answer cannot be read or is not usable.
int spamd_result(int socket, std::string& score_text, std::string& rules);

// Reads the answer's header block as one line: CR LF pairs become blanks,
// the empty line ends it; a bare LF also ends it. Each byte is waited for at
// most 180 seconds. The number of characters stored, or -1 when nothing came.
int read_spamd_reply(int socket, char* buffer, std::size_t size);

// Word 3 (the status) and word 9 (the score) of a header block; whether the
// answer is usable: both words there, or the status EX_OK.
bool parse_spamd_header(const char* header, std::string& status, std::string& score_text);

// Writes every byte; a non-negative number, or -1.
ssize_t secure_write(int fd, const void* data, long length);

}  // namespace tarnwick
