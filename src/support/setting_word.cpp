#include "support/setting_word.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/limits.hpp"

namespace tarnwick {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string listed(const std::initializer_list<std::string_view>& words) {
    std::string text;
    std::size_t left = words.size();
    for (const std::string_view word : words) {
        text.append(word);
        --left;
        text += left > 1 ? ", " : left == 1 ? " or " : "";
    }
    return text;
}

}  // namespace

std::string setting_first_word(const char* path, int* read_error) {
    if (read_error) *read_error = 0;
    const std::unique_ptr<std::FILE, FileCloser> file{std::fopen(path, "re")};
    if (!file) {
        if (read_error && errno != ENOENT && errno != ENOTDIR) *read_error = errno;
        return {};
    }
    std::string word;
    int c;
    while ((c = std::getc(file.get())) != EOF && std::isspace(c)) {
    }
    for (; c != EOF && !std::isspace(c) && word.size() < limits::setting_word_length; c = std::getc(file.get()))
        word += static_cast<char>(c);
    if (read_error && std::ferror(file.get())) *read_error = errno;
    return word;
}

std::size_t read_setting_choice(const SettingChoice& choice, std::vector<std::string>& problems) {
    int read_error = 0;
    const std::string word = setting_first_word(choice.file, &read_error);
    const std::string safe(*(choice.words.begin() + choice.safe));
    const std::string reading = "read as \"" + safe + "\" (" + choice.safe_effect + ")";
    if (read_error != 0) {
        problems.push_back(std::string(choice.file) + " cannot be read (" + std::strerror(read_error) + "): " + reading);
        return choice.safe;
    }
    if (word.empty()) return 0;
    std::size_t index = 0;
    for (const std::string_view known : choice.words) {
        if (word == known) return index;
        ++index;
    }
    problems.push_back(std::string(choice.file) + " holds \"" + word + "\", which is not " + listed(choice.words) +
                       ": " + reading);
    return choice.safe;
}

}  // namespace tarnwick
