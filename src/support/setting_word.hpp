#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// The operator's one-word settings: a file under /etc/tarnwick/ whose first
// word is one of the setting's words. One reader for all of them, so that
// every setting treats a word it does not know the same way.
namespace tarnwick {

// The first word of a file (at most limits::setting_word_length characters);
// empty when the file is missing or empty. read_error is the errno of a file
// that is there but cannot be read, else 0.
std::string setting_first_word(const char* path, int* read_error = nullptr);

struct SettingChoice {
    const char* file;
    std::initializer_list<std::string_view> words;  // the first: the reading of a missing or empty file
    std::size_t safe;                               // the reading of any other word
    const char* safe_effect;                        // what the safe reading does, for the line that says it
};

// The index of the setting's reading. A word that is none of its words (case
// counts), or a file that cannot be read, gives the safe reading and a line in
// problems that names the file, the word and the reading used.
std::size_t read_setting_choice(const SettingChoice& choice, std::vector<std::string>& problems);

}  // namespace tarnwick
