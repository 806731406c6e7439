#pragma once
// Time limits and pauses, in seconds, named once.
namespace tarnwick::timeouts {

inline constexpr unsigned line_read_seconds = 180;     // whole line, one alarm per line
inline constexpr int connect_attempts = 6;             // real-server and relay-domain server
inline constexpr unsigned connect_retry_pause_seconds = 1;
inline constexpr int server_connect_attempt_seconds = 20;  // each attempt, as every outgoing connection
inline constexpr int server_connect_total_seconds = 180;   // all six: the client waits that long for its greeting
// A connection from the client's own address that has not come about by
// then is taken for missing return routing and made again from the
// appliance's address.
inline constexpr int transparent_connect_seconds = 5;
inline constexpr unsigned rcpt_failure_pause_seconds = 1;
inline constexpr long keepalive_seconds = 30;          // NOOP to a waiting server during DATA
inline constexpr int forward_connect_seconds = 20;     // forward and call-back connections
inline constexpr int spamd_reply_byte_seconds = 180;   // each byte of spamd's answer header

// A client resends a mail whose final dot got no reply within 10 minutes, so a
// captured mail is answered well inside that: every step after the final dot
// has a bound, and the steps together keep within these times from the dot.
inline constexpr int mail_reply_budget_seconds = 300;  // the client has its final reply by then
inline constexpr int scan_budget_seconds = 150;        // the virus check and the spam score end by then
inline constexpr int dispatch_budget_seconds = 240;    // delivery, notice and forward end by then;
                                                       // one DNS query may run past it
// Each outside step on its own.
// A 25 MiB mail with a full signature database and nested archives may take
// clamd more than a minute; the spam score of so large a mail is skipped, so
// the scan budget still holds both steps.
inline constexpr int clamdscan_seconds = 120;
inline constexpr int bogofilter_seconds = 30;
inline constexpr int bogoutil_seconds = 10;            // the count query, in the daemon
inline constexpr int spamd_connect_seconds = 10;
inline constexpr int spamd_exchange_seconds = 90;      // request sent and answer read
// The client's reverse name for the Received line spamd reads (its PTR and
// the name's own addresses), from the start of the mail's DATA: a lookup not
// done by then gives no name.
inline constexpr int client_name_seconds = 5;
inline constexpr int sender_check_seconds = 60;        // the whole call-back, exchanger walk included
// A call-back's word on a sender is kept this long for the next mails of
// that sender: a sender its server took, and one it refused. A temporary
// answer (4xx, no answer) is not kept.
inline constexpr long callback_accepted_keep_seconds = 3600;
inline constexpr long callback_refused_keep_seconds = 600;
inline constexpr int forward_seconds = 90;             // the whole forward, exchanger walk included

// A session whose client has had its last reply finishes with its server
// within this time (its QUIT and the replies still owed), or is ended.
inline constexpr int server_farewell_seconds = 5;

// A client of the figures' HTTP listener has its whole exchange, from its
// connection to the last byte of the answer, within this time.
inline constexpr int http_exchange_milliseconds = 5000;

// A TLS handshake on either leg.
inline constexpr int tls_handshake_seconds = 30;
// The key that seals the client leg's session tickets is replaced after this
// long; tickets of the key before it are still taken back for as long again,
// so no key opens tickets for more than a day.
inline constexpr long tls_ticket_key_seconds = 12L * 60 * 60;

// A connection whose TLS passes through to the server (its bytes carried
// both ways unread) ends after this long in all, however its bytes trickle;
// the silence bound of a line read holds beside it. No real mail exchange
// comes near it: a sending server keeps one connection for some minutes or
// some hundred mails, and even a 50 MB mail at 1 Mbit/s takes 7 minutes. A
// connection cut there loses no mail: the mail in flight had no reply to
// its final dot, so its sender keeps it and sends it again.
inline constexpr int splice_total_seconds = 1800;
// Whether a server is one of the site's own mail servers (every address of
// the relay domains' exchangers, looked up at the first EHLO) is known
// within this time, DNS queries included, or the server is taken for one.
inline constexpr int site_server_decision_seconds = 10;

// The sender checks of a captured mail (SPF, DKIM, DMARC), from its final
// dot: each DNS query waits at most the resolver's usual time for one
// question, and all of them together end within the checks' time, which
// spamd's exchange and the scan budget hold; a check not done by then is a
// temperror.
inline constexpr int authentication_query_seconds = 5;
inline constexpr int authentication_seconds = 20;
// The checks' DNS queries end this long before the checks' time, which is
// left for the answer itself.
inline constexpr int authentication_answer_milliseconds = 1000;

// The event report's send: a queue that stays full is tried this many times
// this far apart, then the line is dropped.
inline constexpr int event_send_attempts = 20;
inline constexpr unsigned event_send_retry_microseconds = 50000;  // 1 s in all

// A spare session process that has not taken a handed-over connection
// within this time is taken for stuck: it is killed and the connection forked.
inline constexpr int spare_take_milliseconds = 250;
// The daemon forks a new spare once no connection has come for this long,
// and a spare that has waited this long without one prepares its pages.
inline constexpr int spare_fork_quiet_milliseconds = 3;
inline constexpr int spare_quiet_milliseconds = 5;

// The client's DNS block lists are all asked at once, before the greeting,
// and every answer is in within this time or its list counts nothing; the
// questions not answered by half of it are sent once more.
inline constexpr int block_list_lookup_milliseconds = 2000;
inline constexpr int block_list_resend_milliseconds = 1000;
// A list's answer is kept for the TTL it came with, never longer than this;
// an answer of no such name without a TTL of the zone's (no SOA record) is
// kept for the shorter time.
inline constexpr long block_list_keep_max_seconds = 3600;
inline constexpr long block_list_negative_keep_seconds = 300;
// A list's errors (answers outside its codes, its refusals) are traced at
// most once in this time, whatever the number of sessions that see them.
inline constexpr long block_list_error_trace_seconds = 60;
// A client refused by the lists may still send its QUIT (each other command
// gets 503) within this time; then its connection is closed.
inline constexpr int block_list_refused_quit_seconds = 5;

}  // namespace tarnwick::timeouts
