#pragma once
#include <optional>
#include <string>

#include "common/limits.hpp"
#include "platform/deadline.hpp"
#include "platform/unique_fd.hpp"
#include "platform/client_key.hpp"
#include "policy/session_policy.hpp"
#include "net/client_name.hpp"
#include "net/server_extensions.hpp"
#include "session/envelope_line.hpp"

namespace tarnwick {

// Relays one client connection from set-up to its end. Returns 0 when the
// client ended the dialogue (QUIT or end of stream), -1 otherwise.
int handle_connection(int client_socket);

// What a command step leaves the dialogue to do next.
enum class Next { read_command, end_dialogue };

// Everything one connection holds besides the record.
struct Session {
    SessionPolicy record;
    UniqueFd client;
    UniqueFd server;
    int quit_status = -1;
    int recipient_count = 0;  // commitments on the current server link; never reset
    int rcpt_failures = 0;    // refusals in a row
    char line[limits::line_buffer];  // filled by read_line before any use
    int line_length = 0;
    // Replies to commands the proxy sent on its own (the RSET after a mail)
    // that are still to be read; they are read when the server is next needed.
    int owed_replies = 0;
    ServerExtensions server_extensions;  // what the current server announced to EHLO
    std::string server_address;          // the current server's address, for a connection without TLS
    bool server_tls_failed = false;      // a TLS handshake with the current server failed: plain from now on
    bool client_tls = false;             // the client's connection carries TLS
    bool greeting_after_tls = false;     // the client's greeting after STARTTLS is answered by the proxy
    std::string client_ehlo_text;        // the EHLO reply the client last got, without STARTTLS
    // The server's STARTTLS went out while the client got its reply to EHLO;
    // the upgrade is finished (its reply read, the handshake made, the
    // client's EHLO line sent again) before the server is next needed.
    bool server_upgrade_pending = false;
    std::string client_ehlo_line;
    bool transaction_open = false;       // a MAIL was accepted and its mail has not ended
    bool relay_by_network = false;       // the client's address lies in smtp_relay_ip
    bool relay_denied = false;           // a recipient was refused relaying (counted once per connection)
    std::optional<platform::ClientKey> client_key; // what the client's rates are counted by
    unsigned mail_recipients = 0;        // recipients the server took in the current transaction
    // Whether the server is none of the site's own mail servers, decided at
    // the first need and kept for the session (its address stays until the
    // session moves, and a moved session passes no TLS through).
    std::optional<bool> server_outside_site;
    // The client's reverse name for spamd, looked up once per connection
    // while its first scored mail is captured.
    ClientNameLookup client_name;
    // Once the client has had its last reply, the rest of the session (its
    // QUIT to the server, the replies still owed) keeps to a short time.
    std::optional<platform::StepDeadline> farewell;

    // Once the client's TLS is up, what it said before is forgotten: its
    // greeting, its mail so far and a relay permission won by AUTH (the
    // permission of its network stays).
    void forget_before_tls();
    // Sends the current command line (trailing white space already removed) to the server.
    int forward_line();
    // Finishes a server upgrade whose STARTTLS went out earlier; 0, or -1
    // when the server link was lost.
    int finish_server_upgrade();
    // Sends the current MAIL or RCPT line, as read, without the parameters
    // the server did not announce (each one removed is traced).
    int forward_envelope_line(const EnvelopeLine& reading);
    // Relays the server's whole reply to the client; its final line goes to
    // final_line. 0, or -1 when no whole reply could be read or relayed.
    int relay_server_reply(std::string& final_line);
    // Sends RSET to end the server's transaction; its reply is read later.
    void reset_server_transaction();
    // Reads and drops the replies still owed.
    void settle_server();
    // With TLS passed through for outbound mail: this client (one that may
    // relay by its network, on a connection not moved, to a server that is
    // none of the site's own mail servers) gets the real server's STARTTLS,
    // not the proxy's.
    bool passes_tls_through();
    // The client has had its last reply: its connection is closed and the
    // session no longer counts against the limit while it finishes with the server.
    void let_client_go();
};

// Command steps, one per command word.
Next on_ehlo(Session& session);
Next on_helo(Session& session);
Next on_quit(Session& session);
Next on_data(Session& session);
Next on_mail(Session& session);
Next on_rcpt(Session& session);
Next on_auth(Session& session);
Next on_bdat(Session& session);
Next on_starttls(Session& session);
Next on_other_command(Session& session);

// The command word: from the first non-blank to the next blank (space, TAB,
// vertical tab or form feed, as a lenient server reads it) or the end.
std::string_view command_word(const char* line);

// The command line as a trace may show it: the argument of AUTH is masked.
std::string line_for_trace(const char* line);

}  // namespace tarnwick
