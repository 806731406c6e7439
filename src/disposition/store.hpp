#pragma once
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/unique_fd.hpp"

#include "disposition/mail_to_server.hpp"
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
// With edits given, the copy is the mail with those header changes, as the
// server would read it.
int store_quarantine(const SessionPolicy& record, const char* kind);
int store_quarantine_in(const StoreRoots& roots, const SessionPolicy& record, const char* kind,
                        const HeaderEdits* edits = nullptr);

// The last of a chain of folders below an existing root, each made (with
// mode) when missing and opened without following a link. Empty on failure,
// and for a name that is not one plain name.
UniqueFd open_folders_below(const std::string& root, const std::vector<std::string>& names, mode_t mode);

// A name of one entry inside a folder: not empty, no "/", not "." or "..".
bool is_plain_name(std::string_view name);
// A folder inside an opened one (or at an absolute path, with parent
// AT_FDCWD), opened without following a link and never made. Empty when the
// entry is missing, a link or no folder.
UniqueFd open_folder_in(int parent, const std::string& name);
// A regular file inside an opened folder, for reading, opened without
// following a link (nor waiting on a pipe). Empty when it is anything else.
UniqueFd open_regular_file_in(int folder, const std::string& name);
// The names in an opened folder, sorted; names beginning with "." left out.
std::vector<std::string> names_in(int folder);
// Removes an entry of an opened folder: a file or a link itself, a folder
// with what it holds (at most depth levels of folders), never following a
// link out of it. False when something stayed.
bool remove_entry_in(int folder, const std::string& name, int depth);

// A private copy of an opened file, in a new file of the pattern's form
// (mkstemp's "...XXXXXX"), with the file's mode (no set-id bits) and times. Its path, or
// empty when it could not be made whole (nothing is left then).
std::string copy_to_private_file(int from, const std::string& pattern);

// Writes every byte to a file, going on after a partial write; false on failure.
bool write_whole(int fd, std::string_view bytes);

// A copy in the spam or ham training folder named <date><name>; a copy that
// fails leaves nothing, silently.
void store_training(const std::string& spool_path, const std::string& date, const std::string& name, bool spam);
void store_training_in(const StoreRoots& roots, const std::string& spool_path, const std::string& date,
                       const std::string& name, bool spam);

}  // namespace tarnwick
