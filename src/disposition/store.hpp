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
// the folders made as needed. Always 1.
int store_quarantine(const SessionPolicy& record, const char* kind);
int store_quarantine_in(const StoreRoots& roots, const SessionPolicy& record, const char* kind);

// A copy in the spam or ham training folder named <date><name>.
void store_training(const std::string& spool_path, const std::string& date, const std::string& name, bool spam);
void store_training_in(const StoreRoots& roots, const std::string& spool_path, const std::string& date,
                       const std::string& name, bool spam);

}  // namespace tarnwick
