#pragma once
#include <string>
#include <vector>

// The operator's own settings under /etc/tarnwick/, apart from the policy
// folder that the appliance's management interface writes. Read once at
// start-up, like the trace flags.
namespace tarnwick {

// Reads /etc/tarnwick/unscanned_mail, the further site servers in
// /etc/tarnwick/site_servers and the TLS settings in /etc/tarnwick/tls
// (making the TLS contexts before any session is forked).
void read_operator_settings();
void read_operator_settings_from(const char* unscanned_mail_file);
// "header": the verdict goes into header lines, not the Subject; "subject"
// (also a missing file) keeps the tags in the Subject.
void read_verdict_marks_from(const char* verdict_marks_file);
// "on": connections to the real servers come from the client's address.
void read_transparent_from(const char* transparent_file);
// "allow": a client that may not relay may still name a protected domain's
// recipient whose local part holds "%" or "!"; "refuse" (also a missing
// file) refuses it as relaying.
void read_routed_recipients_from(const char* routed_recipients_file);
// The sender checks: "off" (also a missing file, and any word but the
// three), "report" or "enforce".
void read_authentication_from(const char* authentication_file);
// The authserv-id of the proxy's Authentication-Results field: the file's
// first word when it is a name of letters, digits, "-", "." and "_", else
// (said, when the file holds another word) the host name.
void read_authserv_id_from(const char* authserv_id_file);
// "spf_fail N", "spf_softfail N", "dmarc_fail N" lines, N from 0 to 100;
// any other line is said and not used, and the usual points stand for what
// no line sets.
void read_authentication_points_from(const char* points_file);

// How many session places one client may hold at once (an IPv4 address, an
// IPv6 /64), and whether clients that may relay by their network count too.
struct ClientShare {
    int places;
    bool relaying_counted;
};
// /etc/tarnwick/client_share: a number from 1 to the place limit, then
// optionally the word "relaying" (on the same line or the next); a missing
// or empty file gives the default share with relaying clients exempt. A
// number out of range, or any other word, is said, and the default share
// (or the exemption) stands.
void read_client_share_from(const char* client_share_file);
ClientShare client_share();
// "connections N", "mails N" and "recipients N" lines (rates per client,
// N from 1 to limits::rate_most); any other line is said and not used, and
// a rate no line sets is off.
void read_rates_from(const char* rates_file);

// The account the daemon and its sessions run as once start-up is done: the
// first word of /etc/tarnwick/user, "tarnwick" when the file is missing or
// empty; "root" keeps root (for an appliance that needs it).
std::string service_user_name();
std::string service_user_name_from(const char* user_file);
// Whether /etc/tarnwick/user names the account (rather than the default standing).
bool service_user_named();

// Where the figures' HTTP listener is to listen: the first word of
// /etc/tarnwick/metrics ("127.0.0.1:9325", "[::1]:9325"); empty when the
// file is missing or empty, and then nothing listens beyond port 25.
std::string metrics_endpoint_text();

// What was wrong with the settings, a line each: printed on standard error
// before the daemon detaches and traced once the trace log is open.
const std::vector<std::string>& operator_setting_problems();

}  // namespace tarnwick
