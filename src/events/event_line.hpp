#pragma once
#include <string>

namespace tarnwick {

// An event line in words: the recipient, whether the spam and virus checks
// ran and what they found ("user@example.test: spam checked, spam; virus
// checked, clean"). A line of another shape is returned as it is, marked.
std::string describe_event_line(const std::string& line);

}  // namespace tarnwick
