#pragma once
// Time limits and pauses, in seconds, named once.
namespace tarnwick::timeouts {

inline constexpr unsigned line_read_seconds = 180;     // whole line, one alarm per line
inline constexpr int connect_attempts = 6;             // real-server and relay-domain server
inline constexpr unsigned connect_retry_pause_seconds = 1;
inline constexpr unsigned rcpt_failure_pause_seconds = 1;
inline constexpr long keepalive_seconds = 30;          // NOOP to a waiting server during DATA

}  // namespace tarnwick::timeouts
