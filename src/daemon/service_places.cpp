#include "daemon/service_places.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.hpp"
#include "events/event_report.hpp"

namespace tarnwick {

namespace {
constexpr mode_t records_mode = 02775;  // the account's group writes, as in the quarantine root
}

std::vector<std::string> prepare_service_places(const platform::ServiceAccount& account) {
    std::vector<std::string> problems;
    if (std::string problem = prepare_event_queue(account.uid, account.gid); !problem.empty())
        problems.push_back(std::move(problem));
    // The quarantine's envelopes live beside it; the sessions make their day and kind folders.
    struct stat quarantine{};
    if (stat(paths::quarantine_root, &quarantine) == 0 && mkdir(paths::quarantine_records_root, records_mode) == 0) {
        (void)chown(paths::quarantine_records_root, 0, account.gid);
        (void)chmod(paths::quarantine_records_root, records_mode);
    }
    for (const char* folder : {paths::quarantine_root, paths::quarantine_records_root, paths::training_spam,
                               paths::training_ham}) {
        struct stat status{};
        if (stat(folder, &status) != 0 || platform::account_may_write(account, folder)) continue;
        problems.push_back(std::string(folder) + " does not let user " + account.name +
                           " write: its copies fail (chgrp " + account.name + " it and chmod g+w it)");
    }
    return problems;
}

}  // namespace tarnwick
