#include "net/dns_source.hpp"

#include <algorithm>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <vector>

#include "common/limits.hpp"
#include "common/timeouts.hpp"
#include "net/dns_source_reply.hpp"
#include "platform/deadline.hpp"

namespace tarnwick {

namespace {

constexpr int milliseconds_per_second = 1000;

// The sender checks' own resolver state, set up once per process: names are
// asked as given, never completed with the host's search domains.
res_state checks_resolver() {
    static struct __res_state state;
    static bool ready = false;
    if (!ready) {
        if (res_ninit(&state) < 0) return nullptr;
        state.options &= ~static_cast<decltype(state.options)>(RES_DNSRCH | RES_DEFNAMES);
        ready = true;
    }
    return &state;
}

// One query waits no longer than the query time-out, nor past the step's
// deadline: when the resolver's time per try, for each server, times its
// tries would run past the bound, one try is made with the time cut to
// fit. The settings are put back after the query.
class QueryWait {
public:
    QueryWait(res_state state, int bound_seconds) : state_(state), retrans_(state->retrans), retry_(state->retry) {
        const int servers = std::max(1, state->nscount);
        const int per_server = std::max(1, bound_seconds / servers);
        if (static_cast<long>(state->retrans) * std::max(1, state->retry) <= per_server) return;
        state->retry = 1;
        state->retrans = std::min(std::max(1, state->retrans), per_server);
    }
    ~QueryWait() {
        state_->retrans = retrans_;
        state_->retry = retry_;
    }
    QueryWait(const QueryWait&) = delete;
    QueryWait& operator=(const QueryWait&) = delete;

private:
    res_state state_;
    int retrans_;
    int retry_;
};

// Seconds one query may take now: the query time-out, or what is left of
// the step when that is less; 0 when the step's time is up.
int query_bound_seconds() {
    const int left_ms = platform::deadline_remaining_ms();
    if (left_ms < 0) return timeouts::authentication_query_seconds;
    if (left_ms == 0) return 0;
    return std::clamp(left_ms / milliseconds_per_second, 1, timeouts::authentication_query_seconds);
}

}  // namespace

DnsAnswer ResolverSource::ask(const std::string& name, unsigned type) {
    DnsAnswer answer;
    const res_state state = checks_resolver();
    const int bound = query_bound_seconds();
    if (!state || bound == 0 || name.empty()) return answer;
    const std::string absolute = name.back() == '.' ? name : name + ".";
    std::vector<unsigned char> reply(limits::dns_source_reply);
    int length;
    {
        const QueryWait wait(state, bound);
        length = res_nquery(state, absolute.c_str(), ns_c_in, static_cast<int>(type), reply.data(),
                            static_cast<int>(reply.size()));
    }
    if (length < 0) {
        switch (state->res_h_errno) {
            case HOST_NOT_FOUND: answer.outcome = DnsOutcome::no_such_name; break;
            case NO_DATA: answer.outcome = DnsOutcome::no_records; break;
            default: break;  // no answer in time, SERVFAIL, REFUSED and the rest
        }
        return answer;
    }
    return read_dns_source_reply(reply.data(), std::min(static_cast<std::size_t>(length), reply.size()), name, type);
}

}  // namespace tarnwick
