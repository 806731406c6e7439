#include "events/event_line.hpp"

#include <sstream>
#include <vector>

namespace tarnwick {

namespace {

constexpr std::size_t recipient_word = 4, spam_word = 5, virus_word = 6, event_words = 7;

// 0: the check was off; 2: it ran and found nothing; 3: it ran and found.
std::string check_in_words(const std::string& value, const char* found) {
    if (value == "0") return "not checked";
    if (value == "2") return "checked, clean";
    if (value == "3") return std::string("checked, ") + found;
    return "unknown value " + value;
}

}  // namespace

std::string describe_event_line(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.size() != event_words || words[0] != "Orvik" || words[2] != "ADDITION_ITEM")
        return "(not an event line) " + line;
    return words[recipient_word] + ": spam " + check_in_words(words[spam_word], "spam") + "; virus " +
           check_in_words(words[virus_word], "infected");
}

}  // namespace tarnwick
