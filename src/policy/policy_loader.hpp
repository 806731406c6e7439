#pragma once
#include <string>
#include <vector>

#include "policy/session_policy.hpp"

namespace tarnwick {

// Policy defaults of an appliance without policy files.
namespace policy_defaults {
inline constexpr std::uint32_t virus_check = 1;
inline constexpr std::uint32_t virus_scan = 1;
inline constexpr std::uint32_t virus_actions = action_deliver;
inline constexpr std::uint32_t virus_notify = 1;
inline constexpr const char* virus_tag = "---virus---";
inline constexpr std::uint32_t spam_check = 1;
inline constexpr std::int32_t spam_threshold = 5;
inline constexpr std::uint32_t spam_actions = action_deliver;
inline constexpr const char* spam_tag = "---spam---";
inline constexpr std::int32_t checksum_check = 1;
inline constexpr std::uint32_t max_mail_size = 131072;
inline constexpr std::uint32_t spam_scan_size = 20480;
inline constexpr std::uint32_t virus_scan_size = 131072;
inline constexpr std::uint32_t kib = 1024;
inline constexpr const char* reserved_word = "Reserved";  // a single-word line that empties its field
}  // namespace policy_defaults

// Fills a fresh record from the policy files; always returns 0.
int load_policy(SessionPolicy& record);
int load_policy_from(const char* dir, SessionPolicy& record);

// The networks whose clients may relay (smtp_relay_ip), as every reader of
// the policy reads them, and the path of that file.
std::vector<RelayIp> read_relay_ips_from(const char* dir);
std::string relay_ip_path(const char* dir);

// The first line of scan_size ("KIB TAG TAGON VIRUSKIB"): sizes in KiB as
// bytes, computed wide and capped at the largest the fields hold (4194304
// KiB would wrap to 0 and make every mail oversized); a negative number is
// no size and leaves the field as it is.
void read_scan_size_line(const char* line, SessionPolicy& record);

// Clears the current mail's state, keeping relay_ok, client_ip, server_ip, helo_name and
// ehlo_used (a session moved after MAIL greets its new server as the client did).
void reset_for_mail(SessionPolicy& record);

// Writes the mail's date ("YYYYMMDD", local) and name (UTC seconds of the day
// and the microseconds in hexadecimal, 10 characters).
void stamp_mail(std::string& store_date, std::string& store_name);

std::vector<SpamRule> read_spam_rules();
std::vector<SpamRule> read_spam_rules_from(const char* dir);

int spamd_wanted();
int spamd_wanted_from(const char* dir);

int read_hw_addr(unsigned char (&hw_addr)[6]);


}  // namespace tarnwick
