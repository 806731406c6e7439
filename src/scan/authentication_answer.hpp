#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "policy/authentication_outcome.hpp"

// The sender checks' outcome as their child process answers it: one line per
// check ("spf", one "dkim" per signature, "dmarc") and a closing "end", its
// words parted by single spaces. Every text value is written as "=" and its
// bytes, a byte outside printable ASCII, a blank or a "%" as "%HH", so no
// value of the sender's can add a word or a line.
namespace tarnwick {

// At most limits::authentication_answer bytes: values are cut to the length
// of a host name (reasons shorter), and signatures that do not fit are left out.
std::string format_authentication_answer(const AuthenticationOutcome& outcome);

// The outcome of a whole answer (checked set), or none when anything in it
// is missing, unknown, out of range or after its end.
std::optional<AuthenticationOutcome> parse_authentication_answer(std::string_view answer);

}  // namespace tarnwick
