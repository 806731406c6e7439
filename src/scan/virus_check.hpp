#pragma once
#include <string>

#include "policy/session_policy.hpp"

namespace tarnwick {

// The virus check of a captured mail: runs clamdscan when the policy asks for
// it and, on a virus, loads the virus policy's actions and forward address.
// Returns 1 on a virus, else 0; a scan that failed is noted in the record.
int scan_virus(SessionPolicy& record);
int scan_virus_with(const char* scanner, SessionPolicy& record);

// What one line of clamdscan's report says. A line of at least three words
// that holds "FOUND" names what clamd found in its second word; clamd
// reports under names of its own that it stopped reading the mail, at one
// of its limits (alerts of AlertExceedsMax) or at an encrypted archive or
// document (AlertEncrypted): those are no virus, and the mail is not clean.
enum class ReportLine { nothing, virus, limit, encrypted };
ReportLine read_report_line(const char* line, std::string& name);

// The scan of one file as clamdscan reported it.
struct VirusScan {
    int found = 0;                    // 1 when a virus was named
    std::string name;                 // the virus, or the scanner's word for where it stopped
    Unfinished unfinished = Unfinished::no;  // the scanner stopped before the mail's end
    bool failed = false;              // no verdict: an error, no clamd, killed after its time
};

// Runs the scanner on one file: a line that names a virus decides (the
// first one); without one, a line that says the scanner stopped leaves the
// mail unscanned; a scanner that gives no verdict and does not end cleanly
// (an error, no clamd, killed after its time) fails the scan.
VirusScan use_clamdcheck(const char* scanner, const char* path);

}  // namespace tarnwick
