// Any bytes a sender's server may send, through the call-back's whole
// dialogue (greeting, HELO, MAIL, RCPT, QUIT). The property: the probe calls
// the sender refused only when the server's reply to the probe's MAIL was a
// 2xx and its reply to RCPT a 5xx, and taken only for a 2xx and a 2xx; a
// reply that did not come whole is no answer. The replies are found here by
// a reading of their own: lines end at CR LF or a bare LF, a reply ends at
// its first line whose own fourth character is no hyphen (or that has three
// characters or fewer), within the cap on a reply's lines and bytes.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "common/limits.hpp"
#include "scan/sender_check.hpp"

namespace {

using tarnwick::ProbeOutcome;

// The replies in the server's bytes, each its final line; a reply that does
// not come whole ends the list.
std::vector<std::string> replies_in(std::string_view bytes) {
    std::vector<std::string> replies;
    std::size_t lines = 0, reply_bytes = 0;
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        std::string line;
        std::size_t taken;
        if (lf == std::string_view::npos) {
            if (bytes.back() == '\r') return replies;  // a CR at the very end waits for its LF in vain
            line.assign(bytes);
            taken = bytes.size();
        } else if (lf > 0 && bytes[lf - 1] == '\r') {
            line.assign(bytes.substr(0, lf - 1));
            taken = lf + 1;
        } else {
            line.assign(bytes.substr(0, lf + 1));  // a bare LF stays in the line
            taken = lf + 1;
        }
        bytes.remove_prefix(taken);
        ++lines;
        reply_bytes += taken;
        if (lines > tarnwick::limits::max_reply_lines || reply_bytes > tarnwick::limits::max_reply_bytes) return replies;
        if (line.size() <= 3 || line[3] != '-') {
            replies.push_back(line);
            lines = reply_bytes = 0;
        }
    }
    return replies;
}

// Three digits, the first of them the class, and more than the code.
bool is_class(const std::string& line, char digit) {
    const auto digit_at = [&](std::size_t n) { return line[n] >= '0' && line[n] <= '9'; };
    return line.size() > 3 && line[0] == digit && digit_at(1) && digit_at(2);
}

enum Step { greeting, helo, mail, rcpt, steps };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::bytes_of(data, size);
    fuzz::Pair server;
    server.far_sends_then_ends(bytes);
    const ProbeOutcome outcome =
        tarnwick::probe_dialogue(server.near.get(), "example.test", "user@example.test", "alice@b.test");
    const std::vector<std::string> replies = replies_in(bytes);
    const bool whole = replies.size() >= steps;
    const bool mail_taken = whole && is_class(replies[mail], '2');
    // Refused only for a 2xx to MAIL and a 5xx to RCPT; taken only for 2xx and 2xx.
    if (outcome == ProbeOutcome::refused && !(mail_taken && is_class(replies[rcpt], '5'))) std::abort();
    if (outcome == ProbeOutcome::accepted && !(mail_taken && is_class(replies[rcpt], '2'))) std::abort();
    // And the other way round: what came whole decides, what did not is no answer.
    if (!mail_taken && outcome != ProbeOutcome::unanswered) std::abort();
    if (mail_taken && is_class(replies[rcpt], '5') && outcome != ProbeOutcome::refused) std::abort();
    if (mail_taken && !is_class(replies[rcpt], '5') && !is_class(replies[rcpt], '2') &&
        outcome != ProbeOutcome::temporary)
        std::abort();
    return 0;
}
