#pragma once
#include <cstdint>
// Ports and well-known addresses, named once.
namespace tarnwick::network {

inline constexpr std::uint16_t smtp_port = 25;
inline constexpr const char* loopback_address = "127.0.0.1";
inline constexpr const char* default_helo_name = "Quenmarl";
inline constexpr const char* eth_interface = "eth0";

}  // namespace tarnwick::network
