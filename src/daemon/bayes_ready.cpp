#include "daemon/bayes_ready.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "common/limits.hpp"
#include "common/paths.hpp"
#include "trace/process_values.hpp"
#include "common/timeouts.hpp"
#include "platform/deadline.hpp"
#include "platform/program_output.hpp"

namespace tarnwick {

namespace {

// Size of the word list at the last count query; a missing list counts as 0.
off_t last_wordlist_size = 0;

}  // namespace

bool is_ready_count_line(const char* line) {
    char word[limits::bayes_output_line + 1] = {};
    unsigned spam = 0, good = 0;
    if (std::sscanf(line, "%1023s %u %u", word, &spam, &good) < 1) return false;
    return std::strcmp(word, ".MSG_COUNT") == 0 && spam >= limits::bayes_min_messages &&
           good >= limits::bayes_min_messages;
}

void check_bayes_ready_with(const char* wordlist, const char* count_command) {
    struct stat status{};
    const off_t size = stat(wordlist, &status) == 0 ? status.st_size : 0;
    if (size == last_wordlist_size) return;
    last_wordlist_size = size;
    process_values.bayes_ready = 0;
    // Run through the shell as the command line says; the accept loop waits
    // for it, so a count query that hangs is killed after its time.
    const platform::StepDeadline query_time(timeouts::bogoutil_seconds);
    const char* const argv[] = {paths::shell, "-c", count_command, nullptr};
    platform::ProgramOutput output{argv};
    char line[limits::bayes_output_line];
    while (output.next_line(line, sizeof line)) {
        if (is_ready_count_line(line)) {
            process_values.bayes_ready = 1;
            break;
        }
    }
}

void check_bayes_ready() { check_bayes_ready_with(paths::bayes_wordlist, paths::bayes_count_command); }

}  // namespace tarnwick
