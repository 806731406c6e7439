/*
 * Runs an outside classifier on a mail file and turns the number that starts its first output line
 * into a spam score through a fixed table. Scoring and training both pass an argument list and the
 * mail as input, under a deadline object that lives until the function returns. Scoring reads one
 * line and ignores the exit status, while training drops the output and goes by the exit status
 * alone.
 */
#include "scan/bayes.hpp"

#include <cstdio>
#include <string>

#include "common/limits.hpp"
#include "common/paths.hpp"
#include "common/timeouts.hpp"
#include "platform/deadline.hpp"
#include "platform/program_output.hpp"
#include "trace/trace_log.hpp"

namespace tarnwick {

namespace {

struct BayesRow {
    float lower;
    float upper;
    int score;
};

// A spamicity x falls into a row when lower <= x < upper.
constexpr BayesRow bayes_score_table[] = {
    {0.00f, 0.01f, -4}, {0.01f, 0.05f, -2}, {0.05f, 0.20f, 0}, {0.20f, 0.40f, 1}, {0.40f, 0.60f, 2},
    {0.60f, 0.70f, 3},  {0.70f, 0.80f, 5},  {0.80f, 0.95f, 9}, {0.95f, 0.99f, 12}, {0.99f, 100.0f, 17},
};

}  // namespace

int bayes_row_score(float spamicity) {
    // The rows meet without gaps, and a value on a border belongs to the higher row: 0.05 scores
    // 0, not -2. The last row reaches past 1 so that a spamicity of exactly 1 scores 17. A
    // negative number or NaN matches no row.
    for (const auto& row : bayes_score_table)
        if (row.lower <= spamicity && spamicity < row.upper) return row.score;
    return 0;
}

int bayes_score_with(const char* program, const char* word_list_dir, const char* spool_path, bool* failed) {
    const std::string command = std::string(program) + " -d " + word_list_dir + " -v < " + spool_path + " 2>&1";
    debug_log3("bayes %s", command.c_str());
    // Run as the command line above says, without a shell in front, and
    // killed when it takes longer than a classification may.
    const platform::StepDeadline classification_time(timeouts::bogofilter_seconds);
    const char* const argv[] = {program, "-d", word_list_dir, "-v", nullptr};
    platform::ProgramOutput output{argv, spool_path};
    char line[limits::line_buffer - 1];
    float spamicity = 0;
    const bool read = output.next_line(line, sizeof line) && std::sscanf(line, "%f", &spamicity) == 1;
    output.finish();
    // The flag is set here but never cleared, so the caller must start it at false. A line read
    // before the time-out still gives its score.
    if (failed && output.timed_out()) {
        debug_log3("bayes check failed: %s timed out", program);
        *failed = true;
    }
    return read ? bayes_row_score(spamicity) : 0;
}

bool train_bayes_with(const char* program, const char* word_list_dir, const char* mail_path, bool spam) {
    const platform::StepDeadline training_time(timeouts::bogofilter_seconds);
    const char* const argv[] = {program, "-d", word_list_dir, spam ? "-s" : "-n", nullptr};
    platform::ProgramOutput output{argv, mail_path};
    char line[limits::line_buffer - 1];
    while (output.next_line(line, sizeof line)) {
    }
    return output.finish() == 0;
}

bool train_bayes(const char* mail_path, bool spam) { return train_bayes_with(paths::bogofilter, paths::bayes_dir, mail_path, spam); }

int bayes_score(const char* spool_path, bool* failed) {
    return bayes_score_with(paths::bogofilter, paths::bayes_dir, spool_path, failed);
}

}  // namespace tarnwick
