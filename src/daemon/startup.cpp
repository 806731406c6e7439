#include "daemon/startup.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.hpp"

namespace tarnwick {

namespace {

constexpr mode_t spool_directory_mode = 0755;
constexpr int open_descriptors_for_walk = 16;

int remove_entry(const char* path, const struct stat*, int, FTW*) {
    (void)std::remove(path);
    return 0;
}

bool is_real_directory_of(const char* dir, uid_t owner) {
    struct stat status{};
    return lstat(dir, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == owner;
}

}  // namespace

int reset_spool_directory(const char* dir, uid_t owner, gid_t group) {
    // Depth first, never following links: a planted link is removed, not its target.
    (void)nftw(dir, remove_entry, open_descriptors_for_walk, FTW_DEPTH | FTW_PHYS);
    if (mkdir(dir, spool_directory_mode) != 0 && errno != EEXIST) return -1;
    // Only a folder the daemon itself just made (or its own from before) is
    // handed to the service account; anything else there is not used.
    if (!is_real_directory_of(dir, geteuid()) && !is_real_directory_of(dir, owner)) return -1;
    if (lchown(dir, owner, group) != 0 || !is_real_directory_of(dir, owner)) return -1;
    return chmod(dir, spool_directory_mode) == 0 ? 0 : -1;
}

int become_daemon() {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) std::_Exit(0);
    // Descriptors 0 to 2 stay taken, so no later socket can become one of them.
    const int null_device = open(paths::null_device, O_RDWR);
    if (null_device >= 0) {
        for (int standard = 0; standard <= 2; ++standard) dup2(null_device, standard);
        if (null_device > 2) close(null_device);
    }
    setsid();
    // A daemon holds no folder of whoever started it (which may go away).
    (void)chdir("/");
    return 0;
}

}  // namespace tarnwick
