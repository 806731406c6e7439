#include "events/event_line.hpp"

#include <sstream>
#include <vector>

namespace tarnwick {

namespace {

constexpr std::size_t recipient_word = 4, spam_word = 5, virus_word = 6, event_words = 7;

// 0: the check was off for the session. 2: it was on and gave no verdict,
// which is all the value says: the mail may have been scanned and found
// clean, or passed through unscanned for its size, or its scan failed, or
// (spam) not scored because it carried a virus. 3: the verdict.
std::string check_in_words(const std::string& value, const char* check, const char* nothing, const char* found) {
    if (value == "0") return std::string(check) + " check off";
    if (value == "2") return std::string(check) + " check on, " + nothing;
    if (value == "3") return std::string(check) + " check on, " + found;
    return std::string(check) + ": unknown value " + value;
}

}  // namespace

std::string describe_event_line(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.size() != event_words || words[0] != "Orvik" || words[2] != "ADDITION_ITEM")
        return "(not an event line) " + line;
    return words[recipient_word] + ": " + check_in_words(words[spam_word], "spam", "no spam verdict", "spam") + "; " +
           check_in_words(words[virus_word], "virus", "no virus found", "virus found");
}

}  // namespace tarnwick
