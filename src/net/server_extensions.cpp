/*
 * Collects the keywords of a server's EHLO reply in upper case and answers case-blind lookups on
 * them; a whole reply is cut at CR LF and handled line by line.
 */
#include "net/server_extensions.hpp"

#include <algorithm>
#include <cctype>

#include "net/line_io.hpp"

namespace tarnwick {

namespace {
constexpr std::size_t reply_text_offset = 4;  // "250-" or "250 "
}

void ServerExtensions::note_ehlo_line(std::string_view line, bool first_line) {
    if (first_line || !reply_begins_with(line, "2")) return;
    std::string keyword;
    // Stops at the first separator, so "250-SIZE 1000" and "250-size=1000" both give SIZE.
    for (std::size_t i = reply_text_offset; i < line.size() && line[i] != ' ' && line[i] != '=' && line[i] != '\r' &&
                                            line[i] != '\n' && line[i] != '\t';
         ++i)
        keyword.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(line[i]))));
    if (!keyword.empty() && !has(keyword)) keywords_.push_back(std::move(keyword));
}

void ServerExtensions::note_ehlo_reply(std::string_view lines) {
    clear();
    for (bool first = true; !lines.empty(); first = false) {
        const std::size_t end = lines.find("\r\n");
        // With no CR LF left, end is npos and substr takes the whole rest, so an unterminated last
        // line still counts.
        note_ehlo_line(lines.substr(0, end), first);
        if (end == std::string_view::npos) break;
        lines.remove_prefix(end + 2);
    }
}

bool ServerExtensions::has(std::string_view keyword) const {
    return std::any_of(keywords_.begin(), keywords_.end(), [&](const std::string& own) {
        // Sizes are compared first because std::equal reads as many characters from keyword as own
        // has.
        return own.size() == keyword.size() &&
               std::equal(own.begin(), own.end(), keyword.begin(), [](char a, char b) {
                   return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
               });
    });
}

}  // namespace tarnwick
