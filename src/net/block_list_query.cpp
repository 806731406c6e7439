/*
 * Asks DNS block lists about a client over UDP and reads what they answer. ask_all_at_once turns
 * each name into a Question with a ready query, sends every query to each of the resolver's name
 * servers, then polls until all are answered or the deadline passes. take_answers matches
 * datagrams to questions and hands them to read_block_list_reply, whose result goes into the reply
 * of the same index. The server list is held once per process, so prepare_block_list_questions has
 * to run before the fork for children to inherit it.
 */
#include "net/block_list_query.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>

#include "common/limits.hpp"
#include "net/dns.hpp"
#include "net/dns_source_reply.hpp"
#include "platform/unique_fd.hpp"

namespace tarnwick {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr int nibble_bits = 4;
constexpr unsigned nibble_mask = 0xf;
constexpr std::size_t header_length = 12;

// A name as compared: lower case, without a trailing dot.
std::string comparable(std::string_view name) {
    // One trailing dot goes at most, so "Example.org." and "example.org" compare equal.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string out(name);
    // tolower is only defined for values of unsigned char and EOF, so a byte of 128 or more must
    // not reach it as a negative char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The negative TTL of an answer of no such name: the SOA record's of the
// authority section, the lesser of its own TTL and its minimum field.
long negative_ttl(ns_msg& message) {
    // Gives -1 when the section has no SOA record or a record cannot be parsed, the value
    // BlockListReply uses for no TTL.
    const int count = ns_msg_count(message, ns_s_ns);
    for (int index = 0; index < count; ++index) {
        ns_rr record;
        if (ns_parserr(&message, ns_s_ns, index, &record) < 0) return -1;
        if (ns_rr_type(record) != ns_t_soa || ns_rr_class(record) != ns_c_in) continue;
        // Two names, then serial, refresh, retry, expire and minimum.
        const unsigned char* at = ns_rr_rdata(record);
        const unsigned char* end = at + ns_rr_rdlen(record);
        for (int name = 0; name < 2; ++name) {
            // The names may be compressed and so have no fixed length; each has to be skipped to
            // find where the numbers start.
            const int skipped = dn_skipname(at, end);
            if (skipped < 0) return -1;
            at += skipped;
        }
        constexpr std::ptrdiff_t numbers = 5 * NS_INT32SZ;
        // The five numbers take 20 bytes and minimum is the last, at offset 16; a record cut short
        // is turned down before anything is read past its end.
        if (end - at < numbers) return -1;
        const long minimum = static_cast<long>(ns_get32(at + 4 * NS_INT32SZ));
        return std::min(static_cast<long>(ns_rr_ttl(record)), minimum);
    }
    return -1;
}

// The least TTL of the answer section's A records.
long least_address_ttl(ns_msg& message) {
    // -1 stands for no A record seen yet, so the first TTL replaces it and later ones can only
    // lower it: 300 then 60 gives 60. Other types, such as a CNAME on the way, do not count.
    long least = -1;
    const int count = ns_msg_count(message, ns_s_an);
    for (int index = 0; index < count; ++index) {
        ns_rr record;
        if (ns_parserr(&message, ns_s_an, index, &record) < 0) return -1;
        if (ns_rr_type(record) != ns_t_a || ns_rr_class(record) != ns_c_in) continue;
        const long ttl = static_cast<long>(ns_rr_ttl(record));
        least = least < 0 ? ttl : std::min(least, ttl);
    }
    return least;
}

// Whether a reply's one question is the A question about name.
bool asks_about(const unsigned char* reply, std::size_t length, std::string_view name) {
    ns_msg message;
    if (ns_initparse(reply, static_cast<int>(length), &message) < 0) return false;
    if (ns_msg_count(message, ns_s_qd) != 1) return false;
    ns_rr question;
    if (ns_parserr(&message, ns_s_qd, 0, &question) < 0) return false;
    // The server may echo the name in another case or with another final dot, so both sides are
    // brought to the same form first.
    return ns_rr_type(question) == ns_t_a && ns_rr_class(question) == ns_c_in &&
           comparable(ns_rr_name(question)) == comparable(name);
}

// The resolver's name servers, by family.
struct NameServers {
    std::vector<sockaddr_in> v4;
    std::vector<sockaddr_in6> v6;
};

// Read from the system resolver's setting once in a process; the daemon
// reads it before it forks, so that no session reads it again.
const NameServers& name_servers() {
    static const NameServers servers = [] {
        NameServers found;
        struct __res_state state {};
        // A failure leaves both lists empty; ask_all_at_once then opens no socket and its
        // questions stay timed_out.
        if (res_ninit(&state) < 0) return found;
        for (int index = 0; index < state.nscount && index < MAXNS; ++index) {
            // The resolver state keeps IPv6 servers in this extension, with a null pointer in the
            // slots that have none; those slots are then tried as IPv4.
            const sockaddr_in6* v6 = state._u._ext.nsaddrs[index];
            if (v6 && v6->sin6_family == AF_INET6) found.v6.push_back(*v6);
            else if (state.nsaddr_list[index].sin_family == AF_INET) found.v4.push_back(state.nsaddr_list[index]);
        }
        res_nclose(&state);
        return found;
    }();
    return servers;
}

// Address and port must both match. They are compared as stored, in network order on both sides,
// so no conversion is needed.
bool same_server(const sockaddr_storage& from, const NameServers& servers) {
    if (from.ss_family == AF_INET) {
        const auto& address = reinterpret_cast<const sockaddr_in&>(from);
        return std::any_of(servers.v4.begin(), servers.v4.end(), [&](const sockaddr_in& server) {
            return server.sin_addr.s_addr == address.sin_addr.s_addr && server.sin_port == address.sin_port;
        });
    }
    if (from.ss_family == AF_INET6) {
        const auto& address = reinterpret_cast<const sockaddr_in6&>(from);
        return std::any_of(servers.v6.begin(), servers.v6.end(), [&](const sockaddr_in6& server) {
            return std::memcmp(&server.sin6_addr, &address.sin6_addr, sizeof address.sin6_addr) == 0 &&
                   server.sin6_port == address.sin6_port;
        });
    }
    return false;
}

// One name being asked about. Its place in the vector is also the place of its reply, so the two
// vectors must keep the same order and size.
struct Question {
    std::string name;
    std::vector<unsigned char> query;  // empty when the name could not be put in a query
    std::uint16_t id = 0;
    bool answered = false;
};

// Ids drawn from the kernel, no two of one lookup alike, so that an answer
// can only be taken by the question it belongs to.
void give_ids(std::vector<Question>& questions) {
    std::vector<std::uint16_t> ids(questions.size());
    if (getrandom(ids.data(), ids.size() * sizeof(std::uint16_t), 0) < 0)
        for (std::size_t index = 0; index < ids.size(); ++index) ids[index] = static_cast<std::uint16_t>(index * 7919);
    for (std::size_t index = 0; index < questions.size(); ++index) {
        std::uint16_t id = ids[index];
        // A drawn id already in use is raised until it is free, each new value being checked
        // against all earlier questions: 5, 5, 6 becomes 5, 6, 7. Past 65535 it wraps to 0.
        while (std::any_of(questions.begin(), questions.begin() + static_cast<std::ptrdiff_t>(index),
                           [&](const Question& earlier) { return earlier.id == id; }))
            ++id;
        questions[index].id = id;
        if (questions[index].query.size() >= 2) {
            // The id is the first two bytes of the header, high byte first: 0x1234 is stored as
            // 0x12, 0x34. take_answers puts it together the same way.
            questions[index].query[0] = static_cast<unsigned char>(id >> 8);
            questions[index].query[1] = static_cast<unsigned char>(id & 0xff);
        }
    }
}

// Builds the A query with whatever id the library leaves in it; give_ids must overwrite that
// before sending. An empty result means the name could not be encoded.
std::vector<unsigned char> query_for(const std::string& name) {
    std::vector<unsigned char> query(NS_PACKETSZ);
    // The state is zeroed and not initialised from the system's settings, so no resolver option is
    // set in it, recursion included; the flag is therefore put in by hand below.
    struct __res_state state {};
    const int length = res_nmkquery(&state, ns_o_query, name.c_str(), ns_c_in, ns_t_a, nullptr, 0, nullptr,
                                    query.data(), static_cast<int>(query.size()));
    if (length < static_cast<int>(header_length)) return {};
    query.resize(static_cast<std::size_t>(length));
    query[2] |= 0x01;  // recursion desired: the resolver asks the list's servers
    return query;
}

// Serves the first sending and the resend alike. The bytes and ids stay the same, so a late answer
// to the first sending still counts after the second. Results of sendto are ignored: a datagram
// that did not go out is made up for by another server or the resend, or ends as timed_out.
void send_questions(const std::vector<Question>& questions, int v4, int v6, const NameServers& servers) {
    for (const Question& question : questions) {
        if (question.answered || question.query.empty()) continue;
        for (const sockaddr_in& server : servers.v4)
            (void)sendto(v4, question.query.data(), question.query.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&server), sizeof server);
        for (const sockaddr_in6& server : servers.v6)
            (void)sendto(v6, question.query.data(), question.query.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&server), sizeof server);
    }
}

// Takes every datagram waiting on the socket: an answer from one of the
// name servers whose id and question are those of a question not yet
// answered is that question's reply; anything else is dropped.
void take_answers(int socket, std::vector<Question>& questions, std::vector<BlockListReply>& replies,
                  const NameServers& servers) {
    unsigned char reply[limits::block_list_reply];
    for (;;) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const ssize_t got = recvfrom(socket, reply, sizeof reply, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                     &from_length);
        if (got < 0 && errno == EINTR) continue;
        // Ends the pass when nothing is waiting, on an error, or on a datagram too short for a
        // header. This check must precede the reads of reply[0] to reply[2]. Anything left in the
        // queue makes the next poll return at once.
        if (got < static_cast<ssize_t>(header_length)) return;
        if (!same_server(from, servers)) continue;
        const auto id = static_cast<std::uint16_t>(reply[0] << 8 | reply[1]);
        // The top bit of the third byte tells a response from a query.
        const bool is_response = (reply[2] & 0x80) != 0;
        for (std::size_t index = 0; index < questions.size(); ++index) {
            Question& question = questions[index];
            if (question.answered || question.id != id || !is_response) continue;
            if (!asks_about(reply, static_cast<std::size_t>(got), question.name)) continue;
            // The first matching reply settles the question, even one that reads as failed; later
            // ones from other servers are passed over.
            question.answered = true;
            replies[index] = read_block_list_reply(reply, static_cast<std::size_t>(got), question.name);
        }
    }
}

// Non-blocking, so that sending cannot hold the caller beyond its time bound.
UniqueFd datagram_socket(int family, bool wanted) {
    if (!wanted) return UniqueFd();
    return UniqueFd(socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

}  // namespace

std::string reversed_address_name(std::string_view address) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(address);
    const auto reversed_v4 = [](const unsigned char* bytes) {
        return std::to_string(bytes[3]) + "." + std::to_string(bytes[2]) + "." + std::to_string(bytes[1]) + "." +
               std::to_string(bytes[0]);
    };
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return reversed_v4(reinterpret_cast<const unsigned char*>(&v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return {};
    // An IPv4 client seen through an IPv6 socket is listed under its IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return reversed_v4(v6.s6_addr + 12);
    std::string name;
    for (int index = static_cast<int>(sizeof v6.s6_addr) - 1; index >= 0; --index) {
        const unsigned byte = v6.s6_addr[index];
        for (const unsigned nibble : {byte & nibble_mask, byte >> nibble_bits}) {
            if (!name.empty()) name += '.';
            name += hex_digits[nibble];
        }
    }
    return name;
}

BlockListReply read_block_list_reply(const unsigned char* reply, std::size_t length, std::string_view name) {
    BlockListReply result;
    // Set first, so that each early return below reports a failure with ttl -1 and no addresses.
    result.kind = BlockListReplyKind::failed;
    ns_msg message;
    if (length > limits::block_list_reply || ns_initparse(reply, static_cast<int>(length), &message) < 0) return result;
    // A truncated reply may lack some of its addresses, so none of them is used.
    if (ns_msg_getflag(message, ns_f_tc)) return result;
    const DnsAnswer answer = read_dns_source_reply(reply, length, name, dns_type_a);
    switch (answer.outcome) {
        case DnsOutcome::found:
            result.kind = BlockListReplyKind::addresses;
            for (const std::string& address : answer.addresses) {
                std::uint32_t value = 0;
                // Each address is a string of raw bytes, first number first: 127, 0, 0, 2 becomes
                // 0x7f000002. The cast keeps bytes above 127 from being sign-extended.
                for (const char byte : address) value = value << 8 | static_cast<unsigned char>(byte);
                result.addresses.push_back(value);
            }
            result.ttl = least_address_ttl(message);
            return result;
        case DnsOutcome::no_such_name:
        case DnsOutcome::no_records:
            result.kind = BlockListReplyKind::no_such_name;
            result.ttl = negative_ttl(message);
            return result;
        case DnsOutcome::temporary_failure: return result;
    }
    return result;
}

std::vector<BlockListReply> ask_all_at_once(const std::vector<std::string>& names, int bound_milliseconds,
                                            int resend_milliseconds) {
    using Clock = std::chrono::steady_clock;
    // Each reply starts as timed_out, so a question that gets no answer needs no further marking.
    std::vector<BlockListReply> replies(names.size());
    if (names.empty()) return replies;
    const NameServers& servers = name_servers();
    std::vector<Question> questions;
    for (const std::string& name : names) {
        questions.push_back({name, query_for(name)});
        if (questions.back().query.empty()) {
            // Counted as answered so that it is neither sent nor waited for; otherwise the loop
            // would run to the deadline for it.
            questions.back().answered = true;
            replies[questions.size() - 1].kind = BlockListReplyKind::failed;
        }
    }
    give_ids(questions);
    const UniqueFd v4 = datagram_socket(AF_INET, !servers.v4.empty());
    const UniqueFd v6 = datagram_socket(AF_INET6, !servers.v6.empty());
    // The steady clock keeps the bound right when the system time is changed.
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(bound_milliseconds);
    Clock::time_point resend = start + std::chrono::milliseconds(resend_milliseconds);
    send_questions(questions, v4.get(), v6.get(), servers);
    const auto unanswered = [&] {
        return std::any_of(questions.begin(), questions.end(), [](const Question& q) { return !q.answered; });
    };
    while (unanswered() && (v4 || v6)) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        if (now >= resend) {
            send_questions(questions, v4.get(), v6.get(), servers);
            // Allows just one resend: from here on the next wake-up is the deadline, which is
            // tested first. With a bound of 2000 and a resend at 500, poll waits up to 500 ms,
            // then up to about 1500.
            resend = deadline;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(resend, deadline) - now);
        pollfd sockets[2] = {{v4.get(), POLLIN, 0}, {v6.get(), POLLIN, 0}};
        // Less than a millisecond left is cut to 0, which would make poll return at once and the
        // loop spin; 1 is the least wait.
        const int ready = poll(sockets, 2, static_cast<int>(std::max<long long>(1, wait.count())));
        if (ready < 0 && errno != EINTR) break;
        // Both sockets are read without a look at revents, also after a signal; an empty one
        // returns at once because of MSG_DONTWAIT.
        if (v4) take_answers(v4.get(), questions, replies, servers);
        if (v6) take_answers(v6.get(), questions, replies, servers);
    }
    return replies;
}

void prepare_block_list_questions() { (void)name_servers(); }

}  // namespace tarnwick
