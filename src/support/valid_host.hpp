#pragma once

namespace tarnwick {

// Syntax checks of host names and numeric addresses; 1 for valid, 0 for
// invalid. With gripe set, the reason for a rejection (and the remark on a
// numeric host name) is a warning diagnostic.
int valid_hostname(const char* name, int gripe);
int valid_hostaddr(const char* address, int gripe);
// An address in square brackets.
int valid_hostliteral(const char* literal, int gripe);

}  // namespace tarnwick
