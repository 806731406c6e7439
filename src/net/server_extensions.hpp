#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// The service extensions a server announced in its reply to EHLO: the first
// word of each line after the first, in upper case. A server greeted with
// HELO, or whose EHLO failed, announced none.
class ServerExtensions {
public:
    // Takes one line of an EHLO reply; the first line names the server.
    void note_ehlo_line(std::string_view line, bool first_line);
    // Takes a whole EHLO reply: its lines, each ended by CR LF.
    void note_ehlo_reply(std::string_view lines);
    void clear() { keywords_.clear(); }
    bool has(std::string_view keyword) const;
    bool pipelining() const { return has("PIPELINING"); }

private:
    std::vector<std::string> keywords_;
};

}  // namespace tarnwick
