#pragma once
#include <string>

namespace tarnwick {

// An event line in words: the recipient, whether the spam and virus checks
// were on and what their value says ("user@example.test: spam check on,
// spam; virus check on, no virus found"). A value of 2 says only that no
// verdict was given, not that the mail was scanned. A line of another shape
// is returned as it is, marked.
std::string describe_event_line(const std::string& line);

}  // namespace tarnwick
