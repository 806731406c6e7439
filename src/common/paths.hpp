#pragma once
// Every fixed path of the appliance, named once.
namespace tarnwick::paths {

// Start-up resets the directory through the form without the slash, while the reaping of ended
// children opens this one; both must name the same place.
inline constexpr const char* spool_dir = "/tmp/tarnwick/";
inline constexpr const char* spool_dir_no_slash = "/tmp/tarnwick";

inline constexpr const char* trace_flag_1 = "/var/tmp/tarnwick_logg";
inline constexpr const char* trace_flag_2 = "/var/tmp/tarnwick_loggg";
inline constexpr const char* trace_flag_3 = "/var/tmp/tarnwick_logggg";

inline constexpr const char* policy_dir = "/etc/sysconfig/.firewall/";

// The operator's settings, read at start-up.
inline constexpr const char* settings_dir = "/etc/tarnwick";
inline constexpr const char* unscanned_mail_setting = "/etc/tarnwick/unscanned_mail";
inline constexpr const char* tls_settings_dir = "/etc/tarnwick/tls";
inline constexpr const char* service_user_setting = "/etc/tarnwick/user";
inline constexpr const char* digest_setting = "/etc/tarnwick/digest";
inline constexpr const char* metrics_setting = "/etc/tarnwick/metrics";
inline constexpr const char* verdict_marks_setting = "/etc/tarnwick/verdict_marks";
inline constexpr const char* transparent_setting = "/etc/tarnwick/transparent";
inline constexpr const char* routed_recipients_setting = "/etc/tarnwick/routed_recipients";
// Further addresses of the site's own mail servers, to which no TLS passes through.
inline constexpr const char* site_servers_setting = "/etc/tarnwick/site_servers";
// The sender checks: off, report or enforce; the name the proxy's
// Authentication-Results field is given; the points their failures add.
inline constexpr const char* authentication_setting = "/etc/tarnwick/authentication";
inline constexpr const char* authserv_id_setting = "/etc/tarnwick/authserv_id";
inline constexpr const char* authentication_points_setting = "/etc/tarnwick/authentication_points";
// Rates per client: connections and mails a minute, recipients a mail.
inline constexpr const char* rates_setting = "/etc/tarnwick/rates";
// Organizational domains for DMARC come from the Public Suffix List.
inline constexpr const char* public_suffix_list = "/usr/share/publicsuffix/public_suffix_list.dat";
// How many of the session places one client may hold, and whether clients
// that may relay by their network are held to it too.
inline constexpr const char* client_share_setting = "/etc/tarnwick/client_share";
// The DNS block lists asked about every client that may not relay.
inline constexpr const char* block_list_setting = "/etc/tarnwick/dnsbl";

inline constexpr const char* appliance_id_file = "/proc/net/dev_id";
inline constexpr const char* bayes_wordlist = "/database/wordlist.db";
inline constexpr const char* shell = "/bin/sh";
// The shell is needed for 2>&1, which mixes error text into the output; the reader skips lines
// whose first word is not .MSG_COUNT. The directory must stay that of bayes_wordlist, whose change
// in size triggers the query.
inline constexpr const char* bayes_count_command = "/usr/sbin/bogoutil -w /database  .MSG_COUNT 2>&1";

inline constexpr const char* clamdscan = "/usr/local/bin/clamdscan";
inline constexpr const char* spamd_socket = "/tmp/spamd";
inline constexpr const char* bogofilter = "/usr/sbin/bogofilter";
inline constexpr const char* bayes_dir = "/database";

inline constexpr const char* quarantine_root = "/mailInfo/spool/MailScanner/quarantine";
// The envelopes of the quarantined copies, in a tree of the same shape beside it.
inline constexpr const char* quarantine_records_root = "/mailInfo/spool/MailScanner/quarantine-records";
inline constexpr const char* training_spam = "/mailInfo/spool/spamassassin/spam";
inline constexpr const char* training_ham = "/mailInfo/spool/spamassassin/ham";

inline constexpr const char* language_file = "/etc/sysconfig/.firewall/language";
inline constexpr const char* language_dir = "/etc/language";
inline constexpr const char* message_text_file = "mail_message";

inline constexpr const char* syslog_socket = "/dev/log";
inline constexpr const char* null_device = "/dev/null";

}  // namespace tarnwick::paths
