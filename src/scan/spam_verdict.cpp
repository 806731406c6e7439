/*
 * Turns a mail's rule names and score text into the verdict fields of its record. Markers among
 * the rule names are tried in a fixed order and the first that applies settles the verdict;
 * without one, the score is compared with the threshold. Marking as spam replaces the record's
 * actions and forwarding target, while whitelisted and below-threshold mail keeps those it had.
 */
#include "scan/spam_verdict.hpp"

#include <climits>
#include <cstdlib>

#include "common/limits.hpp"

namespace tarnwick {

namespace {

constexpr int listed_good = -100;
constexpr int listed_spam = 100;

bool holds(const std::string& rules, const char* marker) { return rules.find(marker) != std::string::npos; }

void mark_spam(SessionPolicy& record, int score) {
    record.is_spam = 1;
    record.spam_score = score;
    record.actions = record.spam_actions;
    record.forward_to = record.spam_forward_to;
}

// A local rule decides the verdict, the actions and the training copy by itself.
void apply_local_rule(SessionPolicy& record, const SpamRule& rule) {
    record.is_spam = rule.spam;
    record.spam_score = rule.spam ? listed_spam : listed_good;
    record.actions = rule.actions;
    record.train = rule.train;
    record.forward_to = rule.forward_to;
}

}  // namespace

int score_of(const std::string& score_text) {
    // strtol saturates at the limits of long; the clamp covers platforms where long is wider than
    // int.
    const long value = std::strtol(score_text.c_str(), nullptr, 10);
    return static_cast<int>(value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : value);
}

void add_to_score(std::string& score_text, int points) {
    const long sum = static_cast<long>(score_of(score_text)) + points;
    // "15.3" plus 20 is written back as "35", so the fraction is lost; an empty text counts as 0.
    set_text(score_text, std::to_string(static_cast<int>(sum < INT_MIN ? INT_MIN : sum > INT_MAX ? INT_MAX : sum)),
             limits::score_text);
}

// Table order, not position in the text, decides between several matches. The result points into
// rules, so it must not outlive that vector's elements.
const SpamRule* find_spam_rule(const std::vector<SpamRule>& rules, const std::string& text) {
    for (const auto& rule : rules)
        if (text.find(rule.name) != std::string::npos) return &rule;
    return nullptr;
}

void apply_spam_verdict(SessionPolicy& record, const std::string& rules, const std::string& score_text) {
    if (holds(rules, "USER_W_")) {
        record.spam_score = listed_good;
        return;
    }
    if (holds(rules, "USER_B_")) return mark_spam(record, listed_spam);
    // A "LOCAL_" name that no rule of the table matches (spamd knows a rule the
    // policy no longer lists) falls through to the cases below.
    if (holds(rules, "LOCAL_"))
        if (const SpamRule* rule = find_spam_rule(record.spam_rules, rules)) return apply_local_rule(record, *rule);
    if (holds(rules, "USER_TRAIN_IN_WHITELIST")) {
        record.train = 1;
        record.spam_score = listed_good;
        return;
    }
    if (holds(rules, "USER_IN_WHITELIST")) {
        record.spam_score = listed_good;
        return;
    }
    if (holds(rules, "USER_TRAIN_IN_BLACKLIST")) {
        record.train = 1;
        return mark_spam(record, listed_spam);
    }
    if (holds(rules, "USER_IN_BLACKLIST")) return mark_spam(record, listed_spam);
    record.spam_score = score_of(score_text);
    // The threshold itself counts as spam: with a threshold of 5, a score of 5 is marked and 4 is
    // not.
    if (record.spam_score >= record.spam_threshold) mark_spam(record, record.spam_score);
}

}  // namespace tarnwick
