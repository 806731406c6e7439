/*
 * Turns the final reply lines to MAIL and RCPT into one outcome, and that outcome into a score
 * result, a caching decision and a name for the trace, without keeping any state.
 */
#include "scan/probe_outcome.hpp"

#include <cctype>

namespace tarnwick {

namespace {

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Whether a final reply line carries a code of the class (three digits, the
// first of them the class) and more than the code.
bool has_code_class(std::string_view line, char digit) {
    // A bare "250" fails the size test, while "250 OK" passes.
    return line.size() > 3 && line[0] == digit && is_digit(line[1]) && is_digit(line[2]);
}

}  // namespace

ProbeOutcome outcome_of_replies(std::string_view mail_reply, std::string_view rcpt_reply) {
    // MAIL is judged first: 451 to MAIL followed by 550 to RCPT is unanswered, not refused.
    if (!has_code_class(mail_reply, '2')) return ProbeOutcome::unanswered;
    if (has_code_class(rcpt_reply, '5')) return ProbeOutcome::refused;
    if (has_code_class(rcpt_reply, '2')) return ProbeOutcome::accepted;
    return ProbeOutcome::temporary;
}

int result_of(ProbeOutcome outcome) {
    switch (outcome) {
        case ProbeOutcome::accepted:
        case ProbeOutcome::temporary:
        case ProbeOutcome::not_made: return 0;
        case ProbeOutcome::refused:
        case ProbeOutcome::unanswered:
        case ProbeOutcome::unusable: break;
    }
    return -1;
}

// call_back_once stores any kept outcome other than accepted as a refusal, so another outcome
// added here would be cached as refused.
bool is_kept(ProbeOutcome outcome) { return outcome == ProbeOutcome::accepted || outcome == ProbeOutcome::refused; }

const char* outcome_name(ProbeOutcome outcome) {
    switch (outcome) {
        case ProbeOutcome::accepted: return "taken";
        case ProbeOutcome::refused: return "refused";
        case ProbeOutcome::temporary: return "no word (temporary)";
        case ProbeOutcome::unanswered: return "no answer";
        case ProbeOutcome::not_made: return "not made";
        case ProbeOutcome::unusable: return "unusable";
    }
    return "?";
}

}  // namespace tarnwick
