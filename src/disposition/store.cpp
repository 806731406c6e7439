/*
 * Copies spooled mails into the quarantine tree and the training folders, and supplies the folder
 * and file helpers for working on open descriptors. A quarantine copy opens the root, then the day
 * and kind folders each inside the one before, and copy_spool_file creates the file in the last.
 * The content goes over byte for byte, or, when the header changes, line by line through
 * MailToServer into SpoolFormWriter. Because each step starts from an open folder, renaming a
 * folder or swapping it for a link afterwards does not redirect the mail.
 */
#include "disposition/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.hpp"
#include "disposition/spool_reader.hpp"
#include "net/data_line.hpp"
#include "platform/unique_fd.hpp"
#include "trace/trace_log.hpp"

namespace tarnwick {

namespace {

// Stored copies are for the appliance's own tools, which run as other users.
constexpr mode_t store_folder_mode = 0777;
constexpr mode_t permission_bits = 0777;  // a private copy takes no set-id or sticky bit
constexpr std::size_t copy_block = 65536;
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The copy never follows a link and never replaces a file: in folders that
// anyone may write, a planted link or file would otherwise take the mail.
constexpr int copy_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// A folder inside an open one, made when missing and opened without
// following a link; its mode is set on the open folder itself.
UniqueFd open_store_folder(int parent, const std::string& name, const std::string& path, mode_t mode = store_folder_mode) {
    debug_log2("pathname: %s", path.c_str());
    (void)mkdirat(parent, name.c_str(), mode);
    // The result of mkdirat is ignored because an existing folder is the usual case; this open
    // decides whether there is a usable one.
    UniqueFd folder(openat(parent, name.c_str(), folder_flags));
    // The umask cuts the mode given to mkdirat: 0777 under a umask of 022 makes 0755, and this
    // puts 0777 back. It also runs on a folder that was there already, and a refusal there does
    // not fail the call.
    if (folder) (void)fchmod(folder.get(), mode);
    return folder;
}

bool copy_content(int from, int to) {
    char block[copy_block];
    for (;;) {
        const ssize_t got = read(from, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (!write_whole(to, std::string_view(block, static_cast<std::size_t>(got)))) return false;
    }
}

// The lines of a mail with its header changes, written back in the
// spool's own form (each line as a client sends it, stuffed, with CR LF), so
// that whatever reads the copy later reads the lines the server was to get.
class SpoolFormWriter : public ServerLineSink {
public:
    explicit SpoolFormWriter(int fd) : fd_(fd) {}
    void add_server_line(const ServerLine& line) override {
        append_server_line(line, pending_);
        // The result can be ignored here, since ok_ remembers a failure until the final flush
        // reports it.
        if (pending_.size() >= copy_block) flush();
    }
    // A line break inside the text would start a second header line, so each CR or LF becomes a
    // blank before the line joins the others.
    void add_own_line(std::string_view text) override {
        std::string line(text);
        for (char& c : line)
            if (c == '\r' || c == '\n') c = ' ';
        add_server_line({line, !line.empty() && line.front() == '.'});
    }
    // Once a write has failed, ok_ stays false and nothing more is written, but pending_ is still
    // emptied so that it does not grow with the rest of the mail.
    bool flush() {
        ok_ = ok_ && write_whole(fd_, pending_);
        pending_.clear();
        return ok_;
    }

private:
    int fd_;
    std::string pending_;
    bool ok_ = true;
};

bool copy_edited_content(const std::string& spool_path, int to, const HeaderEdits& edits) {
    SpoolReader spool(spool_path);
    if (!spool) return false;
    SpoolFormWriter writer(to);
    MailToServer mail(writer);
    mail.edit(edits);
    std::string_view line;
    while (spool.next(line)) mail.add_line(line);
    // Returning before finish leaves a partial copy behind, which copy_spool_file removes on the
    // false result.
    if (spool.failed()) return false;
    mail.finish();
    return writer.flush();
}

// Null edits, or edits with nothing set, count as no change, so such a mail is copied byte for
// byte instead of being parsed and rebuilt.
bool changes_header(const HeaderEdits* edits) {
    return edits && (edits->drop_client_marks || !edits->drop_authserv_id.empty() || !edits->marks.empty() ||
                     edits->subject || edits->add_subject);
}

// The spool file copied to name inside folder with its mode, owner and
// times, written through to the disk, with the header changes when there
// are any. A copy that fails is removed again.
bool copy_spool_file(const std::string& spool_path, int folder, const std::string& name,
                     const HeaderEdits* edits = nullptr) {
    UniqueFd from(open(spool_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat status{};
    if (!from || fstat(from.get(), &status) != 0) return false;
    // st_mode also holds the file type, so the mask keeps only the mode: 0100660 gives 0660. With
    // a umask of 022 the new file starts as 0640, and the fchmod after the content restores 0660.
    UniqueFd to(openat(folder, name.c_str(), copy_flags, status.st_mode & 07777));
    if (!to) return false;
    const bool content = changes_header(edits) ? copy_edited_content(spool_path, to.get(), *edits)
                                               : copy_content(from.get(), to.get());
    const bool copied = content && fchmod(to.get(), status.st_mode & 07777) == 0 && fsync(to.get()) == 0;
    // From here the copy counts as made: owner and times are best effort. The times come after the
    // content, as writing would move them again.
    if (copied) {
        (void)fchown(to.get(), status.st_uid, status.st_gid);
        const timespec times[2] = {status.st_atim, status.st_mtim};
        (void)futimens(to.get(), times);
        return true;
    }
    (void)unlinkat(folder, name.c_str(), 0);
    return false;
}

}  // namespace

bool write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure; going on would repeat it without end.
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The root itself is never made, and with no names the result is the open root. A bad name stops
// the walk, but the folders made before it stay.
UniqueFd open_folders_below(const std::string& root, const std::vector<std::string>& names, mode_t mode) {
    UniqueFd folder(open(root.c_str(), folder_flags));
    std::string path = root;
    for (const auto& name : names) {
        if (!folder) break;
        if (!is_plain_name(name)) return UniqueFd();
        path += "/" + name;
        folder = open_store_folder(folder.get(), name, path, mode);
    }
    return folder;
}

// A NUL byte is refused because c_str() would end there, and the system would act on a shorter
// name than the one checked.
bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

UniqueFd open_folder_in(int parent, const std::string& name) {
    // With AT_FDCWD the name is a whole path and may hold slashes; O_NOFOLLOW then guards only its
    // last part.
    if (parent != AT_FDCWD && !is_plain_name(name)) {
        errno = EINVAL;
        return UniqueFd();
    }
    return UniqueFd(openat(parent, name.c_str(), folder_flags));
}

UniqueFd open_regular_file_in(int folder, const std::string& name) {
    if (!is_plain_name(name)) {
        errno = EINVAL;
        return UniqueFd();
    }
    UniqueFd file(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status{};
    if (!file || fstat(file.get(), &status) != 0) return UniqueFd();
    // The type is checked on the open descriptor, so it is that of the very file returned,
    // whatever the name points to by now.
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    // Reads of the copy block as usual; only the open must not wait on a pipe.
    const int flags = fcntl(file.get(), F_GETFL);
    if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
    return file;
}

std::vector<std::string> names_in(int folder) {
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so the listing gets a duplicate and the
    // caller's folder stays open.
    const int own = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return names;
    DIR* listing = fdopendir(own);
    if (!listing) {
        close(own);
        return names;
    }
    // The duplicate shares its read position with the caller's descriptor; without this, a second
    // listing of the same folder would start at the end and find nothing.
    rewinddir(listing);
    while (const dirent* entry = readdir(listing))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

bool remove_entry_in(int folder, const std::string& name, int depth) {
    if (!is_plain_name(name)) return false;
    if (unlinkat(folder, name.c_str(), 0) == 0) return true;
    // Linux answers EISDIR for a folder, POSIX names EPERM. EPERM can also mean a file that may
    // not be removed; opening it as a folder then fails, and the result is false.
    if (errno != EISDIR && errno != EPERM) return false;
    // With depth 1 a folder and its files go, but a folder inside it is reached with depth 0 and
    // stays, so the outer one stays too and the result is false.
    if (depth <= 0) return false;
    const UniqueFd inside = open_folder_in(folder, name);
    if (!inside) return false;
    bool whole = true;
    const int own = fcntl(inside.get(), F_DUPFD_CLOEXEC, 0);
    DIR* listing = own < 0 ? nullptr : fdopendir(own);
    if (!listing) {
        if (own >= 0) close(own);
        return false;
    }
    // The names are gathered before anything is removed, as removing entries during a listing can
    // upset what readdir returns.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    closedir(listing);
    // The call stands before "&& whole" so that the remaining entries are still tried after one
    // has failed.
    for (const auto& entry : names) whole = remove_entry_in(inside.get(), entry, depth - 1) && whole;
    return unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 && whole;
}

std::string copy_to_private_file(int from, const std::string& pattern) {
    std::string path = pattern;
    // mkostemp writes the chosen name over the X's in path, so path names the real file from here
    // on.
    UniqueFd to(mkostemp(path.data(), O_CLOEXEC));
    struct stat status{};
    if (!to) return {};
    if (fstat(from, &status) == 0 && copy_content(from, to.get()) && fchmod(to.get(), status.st_mode & permission_bits) == 0) {
        const timespec times[2] = {status.st_atim, status.st_mtim};
        (void)futimens(to.get(), times);
        return path;
    }
    (void)unlink(path.c_str());
    return {};
}

namespace {

StoreRoots product_roots() {
    return {paths::quarantine_root, paths::training_spam, paths::training_ham, paths::quarantine_records_root};
}

}  // namespace

int store_quarantine_in(const StoreRoots& roots, const SessionPolicy& record, const char* kind,
                        const HeaderEdits* edits) {
    const UniqueFd root(open(roots.quarantine.c_str(), folder_flags));
    const std::string day_path = roots.quarantine + "/" + record.store_date;
    const std::string kind_path = day_path + "/" + kind;
    if (!root) {
        debug_log2("quarantine copy fails: %s: %s", roots.quarantine.c_str(), std::strerror(errno));
        return 0;
    }
    const UniqueFd day = open_store_folder(root.get(), record.store_date, day_path);
    // Without a day folder the kind is not tried, and the empty descriptor leads to the failure
    // return below.
    const UniqueFd folder = day ? open_store_folder(day.get(), kind, kind_path) : UniqueFd();
    const std::string copy = kind_path + "/" + record.store_name;
    debug_log2("copy: %s %s", record.spool_path.c_str(), copy.c_str());
    if (!folder || !copy_spool_file(record.spool_path, folder.get(), record.store_name, edits)) {
        debug_log2("quarantine copy fails: %s: %s", copy.c_str(), std::strerror(errno));
        return 0;
    }
    return 1;
}

int store_quarantine(const SessionPolicy& record, const char* kind) {
    return store_quarantine_in(product_roots(), record, kind);
}

void store_training_in(const StoreRoots& roots, const std::string& spool_path, const std::string& date,
                       const std::string& name, bool spam) {
    // A missing training folder is not made; the copy is then skipped.
    const UniqueFd folder(open((spam ? roots.training_spam : roots.training_ham).c_str(), folder_flags));
    if (folder) (void)copy_spool_file(spool_path, folder.get(), date + name);
}

void store_training(const std::string& spool_path, const std::string& date, const std::string& name, bool spam) {
    store_training_in(product_roots(), spool_path, date, name, spam);
}

}  // namespace tarnwick
