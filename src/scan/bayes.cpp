#include "scan/bayes.hpp"

#include <cstdio>
#include <string>

#include "common/limits.hpp"
#include "common/paths.hpp"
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
    for (const auto& row : bayes_score_table)
        if (row.lower <= spamicity && spamicity < row.upper) return row.score;
    return 0;
}

int bayes_score_with(const char* program, const char* word_list_dir, const char* spool_path) {
    const std::string command = std::string(program) + " -d " + word_list_dir + " -v < " + spool_path + " 2>&1";
    debug_log3("bayes %s", command.c_str());
    // Run as the command line above says, without a shell in front.
    const char* const argv[] = {program, "-d", word_list_dir, "-v", nullptr};
    platform::ProgramOutput output{argv, spool_path};
    if (!output) return 0;
    char line[limits::line_buffer - 1];
    if (!std::fgets(line, sizeof line, output.get())) return 0;
    float spamicity = 0;
    if (std::sscanf(line, "%f", &spamicity) != 1) return 0;
    return bayes_row_score(spamicity);
}

int bayes_score(const char* spool_path) { return bayes_score_with(paths::bogofilter, paths::bayes_dir, spool_path); }

}  // namespace tarnwick
