#pragma once
#include <string>
#include <sys/stat.h>
#include <vector>

#include "policy/session_policy.hpp"

namespace tarnwick {

// The networks of smtp_relay_ip as a long-lived process keeps them between
// connections: each question looks at the file (one stat) and reads it again,
// with the sessions' own reader, only when it changed (another file, another
// size or another modification or change time), so a change is seen by the
// next question and an unchanged file costs no read.
class RelayNetworks {
public:
    explicit RelayNetworks(const char* policy_dir);
    // Whether a client's address lies in one of the networks, as a session decides it.
    bool allows(const char* address);
    // How often the file was read, for the tests.
    int reads() const { return reads_; }

private:
    void refresh();

    std::string dir_;
    std::string path_;
    bool looked_ = false;
    bool present_ = false;
    struct stat seen_ {};
    std::vector<RelayIp> networks_;
    int reads_ = 0;
};

}  // namespace tarnwick
