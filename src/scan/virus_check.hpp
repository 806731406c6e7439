#pragma once
#include <string>

#include "policy/session_policy.hpp"

namespace tarnwick {

// The virus check of a captured mail: runs clamdscan when the policy asks for
// it and, on a virus, loads the virus policy's actions and forward address.
// Returns 1 on a virus, else 0; a scan that failed is noted in the record.
int scan_virus(SessionPolicy& record);
int scan_virus_with(const char* scanner, SessionPolicy& record);

// One line of clamdscan's report: true when it holds at least three words
// and "FOUND"; the second word, the virus name, is then in virus_name.
bool report_line_names_virus(const char* line, std::string& virus_name);

// Runs the scanner on one file; 1 when a line of its output holds at least
// three words and "FOUND" (the second word is the virus name), else 0. A
// scanner that gives no verdict and does not end cleanly (an error, no
// clamd, killed after its time) sets failed when given: the mail is unscanned.
int use_clamdcheck(const char* scanner, const char* path, std::string& virus_name, bool* failed = nullptr);

}  // namespace tarnwick
