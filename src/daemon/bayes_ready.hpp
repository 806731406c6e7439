#pragma once

namespace tarnwick {

// Refreshes bayes_ready when the word list changed size since the last query:
// it becomes 1 only when the count query reports at least 200 spam and 200
// good messages.
void check_bayes_ready();
void check_bayes_ready_with(const char* wordlist, const char* count_command);

// Whether one line of the count query says the word list is trained enough.
bool is_ready_count_line(const char* line);

}  // namespace tarnwick
