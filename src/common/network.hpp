#pragma once
#include <cstdint>
// Ports and well-known addresses, named once.
namespace tarnwick::network {

inline constexpr std::uint16_t smtp_port = 25;
inline constexpr const char* loopback_address = "127.0.0.1";
inline constexpr const char* loopback_address_v6 = "::1";
inline constexpr const char* default_helo_name = "Quenmarl";
inline constexpr const char* eth_interface = "eth0";
inline constexpr int event_queue_key = 82266789;  // 0x4E74AA5
inline constexpr const char* forward_helo = "HELO AntiSpam";
inline constexpr const char* forward_ehlo = "EHLO AntiSpam";  // only with TLS to servers on
inline constexpr const char* fallback_host_name = "Ravelstone";

}  // namespace tarnwick::network
