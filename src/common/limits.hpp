#pragma once
#include <cstddef>
// Fixed sizes and counts of the proxy's behaviour, named once.
namespace tarnwick::limits {

// SMTP line buffers; a line read keeps at most the buffer size minus the reserve,
// which is left for the line ends and tags that callers append.
inline constexpr std::size_t line_buffer = 4096;
inline constexpr std::size_t line_reserve = 100;
inline constexpr std::size_t line_keep = line_buffer - line_reserve;  // 3996
inline constexpr std::size_t short_reply_buffer = 1024;
// One server reply, all its lines together; a longer one ends the link.
inline constexpr std::size_t max_reply_lines = 1000;
inline constexpr std::size_t max_reply_bytes = 65536;
// Captured lines are written to the spool file in blocks of about this size.
inline constexpr std::size_t spool_block = 16384;
// Input is received in blocks of this size and handed out line by line.
inline constexpr std::size_t input_block = 16384;
// Passed-through data lines go to the server in batches of about this size.
inline constexpr std::size_t data_batch_bytes = 16384;

inline constexpr std::size_t trace_buffer = 1024;  // text cut to 1023 characters

// Session record text fields.
inline constexpr std::size_t text_field = 256;      // holds 255 characters
inline constexpr std::size_t address_field = 20;    // dotted quad
inline constexpr std::size_t server_field = 64;     // a server's address, IPv6 included
inline constexpr std::size_t relay_ip_field = 64;   // a word of smtp_relay_ip: an IPv6 network with its prefix included
inline constexpr std::size_t recipient_field = 128; // holds 127 characters
inline constexpr std::size_t rule_name_field = 128;
inline constexpr std::size_t max_helo_line = 255;   // EHLO/HELO lines longer than this keep the old name
inline constexpr std::size_t policy_line = 1023;    // policy lines read in pieces of 1022 characters
inline constexpr std::size_t spam_rule_line = 4095; // 4094 characters
inline constexpr std::size_t spamd_switch_line = 128; // first 127 characters

// Argument tokens.
inline constexpr std::size_t token_buffer = 1024;   // a token holds 1023 characters
inline constexpr std::size_t max_tokens = 9;

// Accept loop.
inline constexpr int max_children = 20;
inline constexpr int listen_backlog = 20;
// Places one client (an IPv4 address, an IPv6 /64) may hold at once unless
// the operator sets another share from 1 to max_children: a quarter of the
// site's places, while a real sending server seldom holds more than a few
// connections to one host.
inline constexpr int default_client_share = 5;

// Sockets for connections from the client's address (the transparent
// source, the appliance kernel's option) that a session makes before it
// reads its client, while it still may: its first server, a new connection
// after a failed TLS handshake, the move to a relay domain's server and its
// plain retry, with room for the appliance kernel's build's retries, which
// take one each. A connection beyond them comes from the appliance's own
// address.
inline constexpr std::size_t client_address_sockets = 8;

// The call-backs' shared memory: the senders whose word is kept (in sets of
// four, the one kept shortest giving way first), and at most this many
// probes of one sender domain's server a minute (the rest are not made).
inline constexpr std::size_t callback_cache_sets = 512;
inline constexpr std::size_t callback_cache_ways = 4;
inline constexpr std::size_t callback_domain_slots = 512;
inline constexpr unsigned callback_probes_per_domain_minute = 3;

// The figures' HTTP listener: a request head may hold this much (a longer
// one is refused), and this many clients are served at once (a newcomer
// beyond them takes the place of the one that came first).
inline constexpr std::size_t max_http_request = 4096;
inline constexpr std::size_t max_http_clients = 32;

// Addresses of a domain's mail exchangers tried for one connection (the walk
// also ends with its step's time).
inline constexpr int max_exchanger_addresses = 10;

// Recipient refusals in a row before the dialogue ends (the next one ends it).
inline constexpr int max_rcpt_failures = 5;

// Bayes readiness: both counts must reach this.
inline constexpr unsigned bayes_min_messages = 200;
inline constexpr std::size_t bayes_output_line = 1023;

inline constexpr std::size_t appliance_id_read = 16;  // one fgets with a 16-byte buffer

// Event reports: the text area of one queue message.
inline constexpr std::size_t event_text = 256;

// Verdict dispatch and delivery.
inline constexpr std::size_t subject_text = 4096;     // composed subject, 4095 characters
inline constexpr std::size_t spam_tag_part = 128;     // the spam tag takes at most 127 characters
inline constexpr std::size_t scanner_output_line = 1023;

// Spam scoring.
inline constexpr std::size_t score_text = 20;          // the running score, 19 characters
inline constexpr std::size_t spamd_header_line = 1024; // the Received and From lines of a request
inline constexpr std::size_t spamd_to_line_keep = 4092; // characters of the To line before its line feed
inline constexpr std::size_t spamd_status_word = 128;
inline constexpr std::size_t spamd_work_buffer = 4096;
inline constexpr int reverse_names_tried = 5;          // PTR names of a client checked for its own address
inline constexpr std::size_t checksum_text = 128;      // each of the three texts handed to the engine
inline constexpr int checksum_hit_points = 20;         // the clearinghouse called the mail bulk
inline constexpr int sender_failure_points = 15;       // the sender's own server refused the sender

// Notification texts.
inline constexpr std::size_t message_text_count = 30;
inline constexpr std::size_t message_text_line = 200;  // 199 characters
inline constexpr std::size_t language_code = 20;      // 19 characters
inline constexpr std::size_t host_name = 256;

// The operator's settings under /etc/tarnwick: the first word is read, at most this long.
inline constexpr std::size_t setting_word_length = 63;

// Sender checks (SPF, DKIM, DMARC).
inline constexpr int spf_dns_mechanisms = 10;     // include, a, mx, ptr, exists and redirect of one check
inline constexpr int spf_void_lookups = 2;        // lookups that found no name or no record
inline constexpr int spf_names_per_lookup = 10;   // names of one mx or ptr lookup looked up in turn
inline constexpr std::size_t spf_domain_length = 253;  // a name asked for, without its trailing dot
inline constexpr std::size_t spf_label_length = 63;    // each label of such a name
inline constexpr int spf_macro_parts = 128;            // the most parts a macro's digit transformer keeps
inline constexpr std::size_t spf_macro_output = 4096;  // an expanded macro string, at most this long
// One DNS reply of the sender checks' resolver, at most this long (the
// resolver falls back to TCP for a longer one).
inline constexpr std::size_t dns_source_reply = 65536;
// Default points added to spamd's score, for an operator's setting to change:
// at the usual threshold of 5 no single failure makes a mail spam (DMARC
// fails for much honest mail through lists and forwarders), while a forged
// sender that fails both SPF and DMARC reaches it.
inline constexpr int spf_fail_points = 2;
inline constexpr int spf_softfail_points = 1;
inline constexpr int dmarc_fail_points = 3;
// The checks' answer from their child process, at most this long.
inline constexpr std::size_t authentication_answer = 16384;
// Signatures of one mail that are verified; further ones are not looked at.
inline constexpr std::size_t dkim_signatures_checked = 10;
// A domain name's labels and whole length (RFC 1035), without the final dot.
inline constexpr std::size_t dns_label = 63;
inline constexpr std::size_t dns_name = 253;
// The From: field's text, its continuation lines joined, read for DMARC;
// a longer one is not read as an address (permerror).
inline constexpr std::size_t dmarc_from_field = 16384;
// The longest word (a value or a comment) of the proxy's Authentication-Results
// field: a longer one from outside is cut, so that no line of the field
// comes near the 998 characters a header line may hold.
inline constexpr std::size_t authentication_results_word = 512;
// A mail is read for its DKIM verification in blocks of this size.
inline constexpr std::size_t dkim_read_block = 16384;
// A header line whose field name (and the blanks after it) runs longer than
// this, without its colon, is read by the DKIM verification as the body's start.
inline constexpr std::size_t dkim_field_start = 1000;

// DNS block lists: the most lists the setting may name (the figures carry a
// label for each), the most address ranges one list's codes may hold, the
// longest reply read (a server sends at most 512 bytes over UDP to a query
// without EDNS), and the answers that all sessions share: sets of a few ways each.
inline constexpr std::size_t block_lists = 16;
inline constexpr std::size_t block_list_code_ranges = 32;
inline constexpr std::size_t block_list_reply = 4096;
inline constexpr std::size_t block_list_cache_sets = 4096;
inline constexpr std::size_t block_list_cache_ways = 4;
// The sum of the weights that refuses a client, and each list's weight, at most this.
inline constexpr int block_list_weight = 1000;
// The commands a client refused by the lists may send before its connection is closed.
inline constexpr int block_list_refused_commands = 10;
// The block lists' header line for spamd is folded before it would grow past this.
inline constexpr std::size_t folded_header_line = 78;
// Rates per client (/etc/tarnwick/rates): the counts of connections and of
// mails live in tables of this many entries each, in memory the daemon
// shares with its sessions; a client's entry is found within this many
// probes from its home, and a count covers this many seconds from its first.
// A rate set may be at most rate_most (the counts are 16 bits wide).
inline constexpr std::size_t rate_table_entries = 4096;
inline constexpr std::size_t rate_table_probes = 8;
inline constexpr long rate_window_seconds = 60;
inline constexpr unsigned rate_most = 10000;
// The /64 an IPv6 client is counted by, for rates as for places.
inline constexpr int client_ipv6_prefix_bits = 64;

}  // namespace tarnwick::limits
