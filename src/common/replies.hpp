#pragma once
// The proxy's own replies and fixed texts, named once.
namespace tarnwick::replies {

inline constexpr const char* max_clients = "421 Maximum proxy clients (%d) reached -- please try again.";
// A client that holds its whole share of the places already, told by the daemon.
inline constexpr const char* client_share_reached = "421 4.7.0 Too many connections from your host, try again later";
inline constexpr const char* fork_failed = "421 Error forking process.";
inline constexpr const char* no_conntrack = "421 No IP-Conntrack-data (getsockopt failed)";
inline constexpr const char* would_loop = "421 Oops, that would loop!";
inline constexpr const char* unavailable = "421 Service temporarily unavailable.";
inline constexpr const char* no_command = "500 Syntax error - No command entered.";
inline constexpr const char* bare_line_break = "500 Syntax error - Line break inside command.";
inline constexpr const char* bdat_refused = "502 Command not implemented - BDAT is not offered here.";
inline constexpr const char* data_capture = "354 End data with <CR><LF>.<CR><LF>";
inline constexpr const char* spool_write_failed = "451 Mail not stored (local spool write failed) - please try again later.";
inline constexpr const char* mail_accepted = "250 Message accepted for delivery";
inline constexpr const char* forward_failed = "451 Mail not forwarded (forward target unavailable) - please try again later.";
inline constexpr const char* quarantine_failed = "451 Mail not stored (quarantine copy failed) - please try again later.";
inline constexpr const char* delivery_unconfirmed = "451 Mail not confirmed by the mail server - please try again later.";
// Under enforce, a mail that fails DMARC where its From: domain asks for a reject.
inline constexpr const char* dmarc_rejected = "550 5.7.1 Unauthenticated mail from %s refused by its DMARC policy";
inline constexpr const char* unscanned_deferred = "451 Mail not scanned (scanner unavailable) - please try again later.";
inline constexpr const char* quit = "221 SMTP Proxy connection sucessfully closed.";
inline constexpr const char* bad_sender_syntax = "501 5.1.7 Bad sender address syntax";
inline constexpr const char* bad_recipient_syntax = "501 5.1.3 Bad recipient address syntax";
inline constexpr const char* relay_denied = "550 <%s> Relay access denied";
// A protected recipient whose local part routes onwards ("%" or "!"), for a client that may not relay.
inline constexpr const char* routed_recipient_denied = "550 5.7.1 <%s> Relay access denied";
inline constexpr const char* need_mail = "503 5.5.1 Error: need MAIL command";
inline constexpr const char* sender_not_taken = "451 4.3.0 Sender not taken by the mail server - please try again later.";
inline constexpr const char* greeting_esmtp = "220 %s ESMTP Tarnwick";
inline constexpr const char* ehlo_first_line = "250-localhost\r\n";
inline constexpr const char* ehlo_final_line = "250 OK\r\n";
inline constexpr const char* ehlo_starttls_line = "250-STARTTLS\r\n";
inline constexpr const char* tls_ready = "220 2.0.0 Ready to start TLS";
inline constexpr const char* tls_already_active = "503 5.5.1 TLS is already active.";
inline constexpr const char* tls_no_parameters = "501 5.5.4 Syntax: STARTTLS";
inline constexpr const char* auth_needs_encryption = "538 5.7.11 Encryption required for requested authentication mechanism";
inline constexpr const char* helo_after_tls = "250 localhost";
inline constexpr const char* tls_in_transaction = "503 5.5.1 STARTTLS is not allowed inside a mail transaction.";
inline constexpr const char* greeting_default_name = "localhost";
inline constexpr const char* gateway_header_prefix = "X-Anti-Spam: Anti-Spam Gateway cleanup, with id ";
inline constexpr const char* default_appliance_id = "000000000000";
// Rates per client over their limits: always a temporary refusal of that one step.
inline constexpr const char* connection_rate_exceeded = "421 4.7.0 Connection rate limit exceeded, try again later";
inline constexpr const char* mail_rate_exceeded = "451 4.7.1 Too many mails from your host, try again later";
inline constexpr const char* too_many_recipients = "452 4.5.3 Too many recipients";

// A client that the DNS block lists list at or over the threshold, with its
// address and the heaviest list that lists it; the session ends there.
inline constexpr const char* block_list_refused = "554 5.7.1 Service unavailable; client [%s] blocked using %s";
// Every command of such a client but QUIT.
inline constexpr const char* block_list_bad_sequence = "503 5.5.1 Bad sequence of commands";

}  // namespace tarnwick::replies
