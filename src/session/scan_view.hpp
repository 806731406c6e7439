#pragma once
#include <string_view>

#include "session/spool_file.hpp"

namespace tarnwick {

// The spool file keeps each line as the client sent it, its stuffing dot
// included, and the delivery sends it on as it is: the recipient's server
// removes that dot and breaks a line at a bare CR or LF inside it. A scanner
// that decodes the spool's form (quoted-printable, uuencode) would see other
// bytes than the recipient will, so scanners read a second view of the mail
// as the recipient gets it whenever the spool's form differs.

// Whether a stored line reads differently for the recipient.
bool differs_for_recipient(std::string_view stored_line);

// Appends one stored line as the recipient's server stores it, each of its
// lines ended by a line feed.
void append_recipient_view(std::string_view stored_line, std::string& out);

// Writes the view of a whole spool file into a new file made like a spool
// file in dir. True when it was written whole.
bool write_scan_view(const std::string& spool_path, const char* dir, SpoolFile& view);

}  // namespace tarnwick
