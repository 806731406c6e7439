#pragma once
#include <string>

#include "policy/session_policy.hpp"

namespace tarnwick {

struct StoreRoots {
    std::string quarantine;
    std::string training_spam;
    std::string training_ham;
};

// A copy in the quarantine tree: <root>/<store_date>/<kind>/<store_name>,
// the folders made as needed (mode 0777). 1 when the copy is whole on the
// disk, 0 when it could not be made (no root, a full disk, a name already
// taken or a planted link: the copy never follows a link nor replaces a file).
int store_quarantine(const SessionPolicy& record, const char* kind);
int store_quarantine_in(const StoreRoots& roots, const SessionPolicy& record, const char* kind);

// A copy in the spam or ham training folder named <date><name>; a copy that
// fails leaves nothing, silently.
void store_training(const std::string& spool_path, const std::string& date, const std::string& name, bool spam);
void store_training_in(const StoreRoots& roots, const std::string& spool_path, const std::string& date,
                       const std::string& name, bool spam);

}  // namespace tarnwick
