#pragma once

// Addresses that name the appliance itself or no single host: loopback, the
// unspecified address, multicast and broadcast, and every address of the
// appliance's own interfaces. An outside party's DNS can point at any of them.
namespace tarnwick::platform {

// Whether a numeric address (dotted IPv4, or IPv6 text) is one of them. Text
// that is no address is not.
bool is_own_or_special_address(const char* address);

}  // namespace tarnwick::platform
