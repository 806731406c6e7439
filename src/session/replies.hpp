#pragma once
#include <string_view>

#include "net/line_io.hpp"

namespace tarnwick {

// Replaces the server's greeting with the proxy's own when it speaks ESMTP.
int relay_greeting(int server, int client);

// Relays an EHLO reply cut down to the extensions the proxy can carry.
int relay_ehlo_reply(int server, int client);

// Relays a whole reply, line by line.
int read_reply(int server, int client);

// Reads a whole reply and drops it.
int skip_reply(int server);

// Reads one reply line and drops it; 0 or -1.
int skip_reply_line(int server);

}  // namespace tarnwick
