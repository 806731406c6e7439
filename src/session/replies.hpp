#pragma once
#include <string_view>

#include <string>
#include <vector>

#include "net/line_io.hpp"
#include "net/server_extensions.hpp"

namespace tarnwick {

// Replaces the server's greeting with the proxy's own when it speaks ESMTP.
int relay_greeting(int server, int client);

// A server's whole reply to EHLO, its lines as read.
struct EhloReply {
    std::vector<std::string> lines;
    // The first line refuses (5xx).
    bool refused() const;
    const std::string& final_line() const;
};

// Reads a whole EHLO reply; extensions gets what the server announced (all of
// it, cut or not; nothing when it refused). 0, or -1 when it could not be read.
int read_ehlo_reply(int server, EhloReply& reply, ServerExtensions& extensions);

// The reply the client gets: a refusal whole; otherwise "250-localhost", the
// proxy's own STARTTLS line when it offers TLS, the lines of the extensions
// the proxy can carry (AUTH only with offer_auth), and a final line of its
// own unless one of those was final.
std::string client_ehlo_reply(const EhloReply& reply, bool offer_starttls, bool offer_auth = true);

// Relays an EHLO reply cut down to the extensions the proxy can carry;
// extensions gets what the server announced. -1 on a read or send failure
// or a refusal.
int relay_ehlo_reply(int server, int client, ServerExtensions& extensions, bool offer_starttls = false);

// Relays a whole reply: its lines up to the final one, sent on together. The
// final line goes to final_line when given.
int read_reply(int server, int client, std::string* final_line = nullptr);

// Reads a whole reply and drops it.
int skip_reply(int server);

// Reads a whole EHLO reply and drops it, noting what the server announced;
// its final line goes to final_line when given.
int skip_ehlo_reply(int server, ServerExtensions& extensions, std::string* final_line = nullptr);

}  // namespace tarnwick
