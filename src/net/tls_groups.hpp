#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

// Which key exchange a client's TLS hello leads to. A server takes the first
// key share the client sent for a group it accepts, however costly that group
// is; a client that put P-384 or P-521 first (some systems' settings do) would
// make every handshake several times dearer for the appliance than X25519 or
// P-256, which the same client nearly always supports too.
namespace tarnwick {

// The named groups (TLS group ids) that cost little: X25519 and P-256.
bool is_fast_group(std::uint16_t group);

// From the bodies of a client hello's supported_groups and key_share
// extensions (key_share empty when there is none: before TLS 1.3 the
// server's own order of groups decides, and nothing needs asking):
// whether the server should accept only the fast groups for this client,
// because the share it would take is for a costly group while the client
// lists a fast one. A body that does not parse gives false (the library
// judges it on its own).
bool should_ask_for_fast_group(std::span<const unsigned char> supported_groups,
                               std::span<const unsigned char> key_share);

}  // namespace tarnwick
