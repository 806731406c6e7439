// The scanners' second view of a captured mail: what it adds to the capture
// of the same mail without it, for a mail with stuffed lines (the view is
// written) and one without (only each line is looked at). The capture to the
// spool file alone is the baseline, so the ratio is an upper bound of the
// share in a whole mail's handling. Prints figures; passes or fails nothing.
//
// usage: scan_view_cost [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "session/scan_view.hpp"
#include "session/spool_file.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t mail_lines = 140;  // about 10 KB

// A mail as the client sends its lines: one in stuffed_every begins with a dot
// (stuffed), none when stuffed_every is 0.
std::vector<std::string> mail(std::size_t stuffed_every) {
    std::vector<std::string> lines = {"From: Alice <alice@b.test>", "To: Bob <user@example.test>", "Subject: figures", ""};
    for (std::size_t n = 0; lines.size() < mail_lines; ++n) {
        std::string line = "=3D quoted-printable text of the attachment, line " + std::to_string(n) + " of many=";
        if (stuffed_every && n % stuffed_every == 0) line = ".." + line;
        lines.push_back(line);
    }
    return lines;
}

// Seconds for one capture of the lines, with or without the scanners' view.
double capture(const std::vector<std::string>& lines, const std::string& dir, bool with_view) {
    const auto start = Clock::now();
    tarnwick::SpoolFile spool;
    if (!spool.create(dir.c_str())) std::exit(1);
    bool differs = false;
    for (const auto& line : lines) {
        spool.write_line(line);
        if (with_view && !differs && tarnwick::differs_for_recipient(line)) differs = true;
    }
    spool.close();
    tarnwick::SpoolFile view;
    if (differs && !tarnwick::write_scan_view(spool.path(), dir.c_str(), view)) std::exit(1);
    view.remove();
    spool.remove();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median_of(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    const std::string dir = std::filesystem::temp_directory_path() / ("scan-view-" + std::to_string(getpid()) + "/");
    std::filesystem::create_directories(dir);
    for (const auto& [name, lines] : {std::pair{"without stuffed lines", mail(0)}, std::pair{"with stuffed lines", mail(10)}}) {
        std::vector<double> without, with;
        for (int round = 0; round < rounds; ++round) {
            without.push_back(capture(lines, dir, false));
            with.push_back(capture(lines, dir, true));
        }
        const double base = median_of(without), changed = median_of(with);
        std::printf("scanners' view, 10 KB mail %-22s capture %6.1f us, with the view %6.1f us: x%.2f\n", name,
                    base * 1e6, changed * 1e6, changed / base);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
