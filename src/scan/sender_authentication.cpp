#include "scan/sender_authentication.hpp"

namespace tarnwick {

void SenderAuthentication::start(const SessionPolicy&) {}

void SenderAuthentication::finish(SessionPolicy&) {}

}  // namespace tarnwick
