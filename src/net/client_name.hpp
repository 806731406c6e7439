#pragma once
#include <optional>
#include <string>

#include "platform/child_answer.hpp"

namespace tarnwick {

// The client's reverse name as a receiving mail server records it: a name of
// its PTR record whose own addresses (A for an IPv4 client, AAAA for an IPv6
// one) hold the client's address. A PTR record alone is a claim anybody
// can make for an address they are given; only the way back confirms it.

// The PTR query name of an address ("10.0.19.198.in-addr.arpa", the
// nibbles under "ip6.arpa" for IPv6); empty for text that is no address.
std::string reverse_query_name(const std::string& address);

// The first name of the address's PTR records that maps back to it; empty
// when there is none or a lookup fails. Waits as long as the resolver does.
std::string confirmed_reverse_name(const std::string& address);

// The confirmed name looked up in a child process of its own, so that its
// waits pass while the session does other work (the mail's capture): the
// lookup has a fixed time from its start and gives no name when it is not
// done by then.
class ClientNameLookup {
public:
    // Starts the lookup for an address, unless one was started for the connection already.
    void start(const std::string& address);
    bool started() const { return started_; }
    // The confirmed name, or empty; waits for a lookup still at work until
    // its time is up. Empty when none was started.
    const std::string& name();

private:
    platform::ChildAnswer child_;
    bool started_ = false;
    std::optional<std::string> name_;
};

}  // namespace tarnwick
