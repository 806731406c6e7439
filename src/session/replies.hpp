#pragma once
#include <string_view>

#include "net/line_io.hpp"

namespace tarnwick {

// Replaces the server's greeting with the proxy's own when it speaks ESMTP.
int relay_greeting(int server, int client);

// Relays an EHLO reply cut down to the extensions the proxy can carry;
// pipelining tells whether the server announced PIPELINING.
int relay_ehlo_reply(int server, int client, bool& pipelining);

// Relays a whole reply, line by line.
int read_reply(int server, int client);

// Reads a whole reply and drops it.
int skip_reply(int server);

// Reads a whole EHLO reply and drops it, noting whether it announced PIPELINING.
int skip_ehlo_reply(int server, bool& pipelining);

// Reads one reply line and drops it; 0 or -1.
int skip_reply_line(int server);

}  // namespace tarnwick
