#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "net/server_extensions.hpp"

namespace tarnwick {

// A MAIL or RCPT parameter (SIZE=, BODY=, NOTIFY=, ...) belongs to a service
// extension; a server that did not announce that extension refuses the whole
// command, so the parameter must not reach it.

// The extension a parameter keyword belongs to.
std::string_view extension_of_parameter(std::string_view keyword, std::string_view value);

// The command line as the server may get it: every parameter (from start
// on, the position right after the path) whose extension the server did not
// announce is taken out, and its text added to removed. A line without such
// parameters comes back unchanged.
std::string keep_announced_parameters(std::string_view line, std::size_t start, const ServerExtensions& extensions,
                                      std::vector<std::string>& removed);

}  // namespace tarnwick
