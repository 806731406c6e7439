#include "scan/spam_check.hpp"

namespace tarnwick {

int check_spam(SessionPolicy&) { return 0; }

}  // namespace tarnwick
