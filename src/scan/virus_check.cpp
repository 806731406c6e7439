#include "scan/virus_check.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>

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

// clamd's names for a scan it did not finish: a limit (MaxFileSize,
// MaxScanSize, MaxRecursion, MaxFiles, MaxScanTime, ...) and an encrypted
// archive or document (Zip, RAR, PDF, ...).
constexpr std::string_view limit_names = "Heuristics.Limits.Exceeded";
constexpr std::string_view encrypted_names = "Heuristics.Encrypted";

bool is_named(std::string_view name, std::string_view family) {
    return name.starts_with(family) && (name.size() == family.size() || name[family.size()] == '.');
}

const char* unfinished_text(Unfinished why) {
    return why == Unfinished::encrypted ? "an encrypted archive or document" : "a limit of the scanner";
}

}  // namespace

ReportLine read_report_line(const char* line, std::string& name) {
    char word[limits::scanner_output_line], scratch[limits::scanner_output_line];
    if (std::sscanf(line, "%*s %1022s %1022s", word, scratch) != 2) return ReportLine::nothing;
    if (!std::strstr(line, "FOUND")) {
        name.clear();
        return ReportLine::nothing;
    }
    set_text(name, word);
    if (is_named(name, limit_names)) return ReportLine::limit;
    if (is_named(name, encrypted_names)) return ReportLine::encrypted;
    return ReportLine::virus;
}

VirusScan use_clamdcheck(const char* scanner, const char* path) {
    debug_log1("use_clamdcheck().....");
    // The scanner runs as "SCANNER PATH 2>&1" would, without a shell in front,
    // and is killed when it takes longer than a scan may.
    const platform::StepDeadline scan_time(timeouts::clamdscan_seconds);
    const char* const argv[] = {scanner, path, nullptr};
    platform::ProgramOutput output{argv};
    VirusScan scan;
    char line[limits::scanner_output_line];
    std::string name;
    while (output.next_line(line, sizeof line)) {
        debug_log1("%s", line);
        const ReportLine said = read_report_line(line, name);
        if (said == ReportLine::virus) {
            debug_log1("clamav: Found virus: %s", name.c_str());
            scan.found = 1;
            scan.unfinished = Unfinished::no;
            scan.name = name;
            break;
        }
        // A virus named later still counts: only the first stop is kept.
        if (said != ReportLine::nothing && scan.unfinished == Unfinished::no) {
            scan.unfinished = said == ReportLine::limit ? Unfinished::limits : Unfinished::encrypted;
            scan.name = name;
        }
    }
    const int status = output.finish();
    if (!scan.found) debug_log1("use_clamdcheck().....not found virus!!");
    if (scan.unfinished != Unfinished::no) {
        debug_log3("virus check failed: %s stopped at %s: %s", scanner, unfinished_text(scan.unfinished),
                   scan.name.c_str());
        scan.failed = true;
    } else if (!scan.found && status != clean_exit_status) {
        // Without a verdict, a scanner that did not end cleanly has not scanned the mail.
        debug_log3("virus check failed: %s %s", scanner,
                   output.timed_out() ? "timed out" : (status < 0 ? "did not run" : "reported an error"));
        scan.failed = true;
    }
    return scan;
}

int scan_virus_with(const char* scanner, SessionPolicy& record) {
    if (!(record.virus_scan & clamdscan_bit)) return 0;
    VirusScan scan;
    {
        const StepTimer timer(record.figures, MailStep::virus);
        scan = use_clamdcheck(scanner, record.scanned_file().c_str());
    }
    if (scan.failed) {
        record.note_failed_scan("virus check");
        record.virus_unfinished = scan.unfinished;
        record.figures.note_failure(Scanner::clamd);
    }
    if (scan.found) {
        record.virus_name = scan.name;
        record.is_virus = 1;
        record.actions = record.virus_actions;
        record.forward_to = record.virus_forward_to;
    }
    return scan.found;
}

int scan_virus(SessionPolicy& record) { return scan_virus_with(paths::clamdscan, record); }

}  // namespace tarnwick
