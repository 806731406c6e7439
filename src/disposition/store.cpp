#include "disposition/store.hpp"

#include <cstdlib>
#include <sys/stat.h>

#include "common/paths.hpp"
#include "trace/trace_log.hpp"

namespace tarnwick {

namespace {

// Stored copies are for the appliance's own tools, which run as other users.
constexpr mode_t store_folder_mode = 0777;

void make_folder(const std::string& path) {
    debug_log2("pathname: %s", path.c_str());
    (void)mkdir(path.c_str(), store_folder_mode);
    (void)chmod(path.c_str(), store_folder_mode);
}

// The copy keeps the file's mode, owner and times. Every part of the command
// is the proxy's own: fixed folders, the spool name, the date and stamp digits.
std::string copy_command(const std::string& from, const std::string& to) {
    return std::string(paths::copy_program) + " -dpRf " + from + " " + to + " > /dev/null 2>&1";
}

StoreRoots product_roots() { return {paths::quarantine_root, paths::training_spam, paths::training_ham}; }

}  // namespace

int store_quarantine_in(const StoreRoots& roots, const SessionPolicy& record, const char* kind) {
    const std::string day = roots.quarantine + "/" + record.store_date;
    make_folder(day);
    const std::string folder = day + "/" + kind;
    make_folder(folder);
    const std::string command = copy_command(record.spool_path, folder + "/" + record.store_name);
    (void)std::system(command.c_str());
    debug_log2("cmd: %s", command.c_str());
    return 1;
}

int store_quarantine(const SessionPolicy& record, const char* kind) {
    return store_quarantine_in(product_roots(), record, kind);
}

void store_training_in(const StoreRoots& roots, const std::string& spool_path, const std::string& date,
                       const std::string& name, bool spam) {
    const std::string& folder = spam ? roots.training_spam : roots.training_ham;
    (void)std::system(copy_command(spool_path, folder + "/" + date + name).c_str());
}

void store_training(const std::string& spool_path, const std::string& date, const std::string& name, bool spam) {
    store_training_in(product_roots(), spool_path, date, name, spam);
}

}  // namespace tarnwick
