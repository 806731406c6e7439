#pragma once
#include <string>
#include <vector>

#include "policy/session_policy.hpp"

namespace tarnwick {

// The last step of spam scoring: the white and black lists, the training
// markers and the local rules, which spamd reports as rule names, override
// the score; otherwise the score is compared with the threshold. Writes the
// verdict fields of the record.
void apply_spam_verdict(SessionPolicy& record, const std::string& rules, const std::string& score_text);

// The first rule of the table whose name occurs anywhere in text, or null.
const SpamRule* find_spam_rule(const std::vector<SpamRule>& rules, const std::string& text);

// The score text read as a decimal integer, as strtol reads it: leading
// blanks skipped, up to the first non-digit ("15.3" is 15, "" is 0).
int score_of(const std::string& score_text);
// Adds points to the score text, written back as a whole number.
void add_to_score(std::string& score_text, int points);

}  // namespace tarnwick
