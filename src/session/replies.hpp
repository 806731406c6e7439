#pragma once
#include <string_view>

#include <string>

#include "net/line_io.hpp"
#include "session/server_extensions.hpp"

namespace tarnwick {

// Replaces the server's greeting with the proxy's own when it speaks ESMTP.
int relay_greeting(int server, int client);

// Relays an EHLO reply cut down to the extensions the proxy can carry;
// extensions gets what the server announced (all of it, cut or not).
int relay_ehlo_reply(int server, int client, ServerExtensions& extensions);

// Relays a whole reply: its lines up to the final one, sent on together. The
// final line goes to final_line when given.
int read_reply(int server, int client, std::string* final_line = nullptr);

// Reads a whole reply and drops it.
int skip_reply(int server);

// Reads a whole EHLO reply and drops it, noting what the server announced;
// its final line goes to final_line when given.
int skip_ehlo_reply(int server, ServerExtensions& extensions, std::string* final_line = nullptr);

}  // namespace tarnwick
