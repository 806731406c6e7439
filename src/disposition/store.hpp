#pragma once
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/unique_fd.hpp"

#include "policy/session_policy.hpp"

namespace tarnwick {

struct StoreRoots {
    std::string quarantine;
    std::string training_spam;
    std::string training_ham;
    std::string quarantine_records;  // made when missing, beside the quarantine root
};

// A copy in the quarantine tree: <root>/<store_date>/<kind>/<store_name>,
// the folders made as needed (mode 0777). 1 when the copy is whole on the
// disk, 0 when it could not be made (no root, a full disk, a name already
// taken or a planted link: the copy never follows a link nor replaces a file).
int store_quarantine(const SessionPolicy& record, const char* kind);
int store_quarantine_in(const StoreRoots& roots, const SessionPolicy& record, const char* kind);

// The last of a chain of folders below an existing root, each made (with
// mode) when missing and opened without following a link. Empty on failure.
UniqueFd open_folders_below(const std::string& root, const std::vector<std::string>& names, mode_t mode);

// Writes every byte to a file, going on after a partial write; false on failure.
bool write_whole(int fd, std::string_view bytes);

// A copy in the spam or ham training folder named <date><name>; a copy that
// fails leaves nothing, silently.
void store_training(const std::string& spool_path, const std::string& date, const std::string& name, bool spam);
void store_training_in(const StoreRoots& roots, const std::string& spool_path, const std::string& date,
                       const std::string& name, bool spam);

}  // namespace tarnwick
