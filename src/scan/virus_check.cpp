#include "scan/virus_check.hpp"

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/limits.hpp"
#include "common/paths.hpp"
#include "common/timeouts.hpp"
#include "platform/deadline.hpp"
#include "trace/trace_log.hpp"
#include "platform/program_output.hpp"

namespace tarnwick {

namespace {

constexpr std::uint32_t clamdscan_bit = 1;
constexpr int clean_exit_status = 0;

}  // namespace

bool report_line_names_virus(const char* line, std::string& virus_name) {
    char name[limits::scanner_output_line], scratch[limits::scanner_output_line];
    if (std::sscanf(line, "%*s %1022s %1022s", name, scratch) != 2) return false;
    if (!std::strstr(line, "FOUND")) {
        virus_name.clear();
        return false;
    }
    set_text(virus_name, name);
    return true;
}

int use_clamdcheck(const char* scanner, const char* path, std::string& virus_name, bool* failed) {
    debug_log1("use_clamdcheck().....");
    // The scanner runs as "SCANNER PATH 2>&1" would, without a shell in front,
    // and is killed when it takes longer than a scan may.
    const platform::StepDeadline scan_time(timeouts::clamdscan_seconds);
    const char* const argv[] = {scanner, path, nullptr};
    platform::ProgramOutput output{argv};
    int found = 0;
    char line[limits::scanner_output_line];
    while (output.next_line(line, sizeof line)) {
        debug_log1("%s", line);
        if (report_line_names_virus(line, virus_name)) {
            debug_log1("clamav: Found virus: %s", virus_name.c_str());
            found = 1;
            break;
        }
    }
    const int status = output.finish();
    if (!found) debug_log1("use_clamdcheck().....not found virus!!");
    // Without a verdict, a scanner that did not end cleanly has not scanned the mail.
    if (!found && status != clean_exit_status) {
        debug_log3("virus check failed: %s %s", scanner,
                   output.timed_out() ? "timed out" : (status < 0 ? "did not run" : "reported an error"));
        if (failed) *failed = true;
    }
    return found;
}

int scan_virus_with(const char* scanner, SessionPolicy& record) {
    int result = 0;
    bool failed = false;
    if (record.virus_scan & clamdscan_bit) {
        const StepTimer timer(record.figures, MailStep::virus);
        result = use_clamdcheck(scanner, record.scanned_file().c_str(), record.virus_name, &failed);
    }
    if (failed) {
        record.note_failed_scan("virus check");
        record.figures.note_failure(Scanner::clamd);
    }
    if (result == 1) {
        record.is_virus = 1;
        record.actions = record.virus_actions;
        record.forward_to = record.virus_forward_to;
    }
    return result;
}

int scan_virus(SessionPolicy& record) { return scan_virus_with(paths::clamdscan, record); }

}  // namespace tarnwick
