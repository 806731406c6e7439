#include "session/site_servers.hpp"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <string_view>

#include "common/network.hpp"
#include "common/timeouts.hpp"
#include "net/mx_walk.hpp"
#include "net/socket_address.hpp"
#include "platform/deadline.hpp"

namespace tarnwick {

namespace {

constexpr int address_bits = 128;
constexpr int ipv4_bits = 32;
constexpr int ipv4_mapped_bits = address_bits - ipv4_bits;  // ::ffff:0:0/96
constexpr std::size_t shown_line = 64;
constexpr long why_size = 100;

// Addresses of both families as sixteen bytes, IPv4 mapped into IPv6, so
// that one comparison serves both.
using AddressBytes = std::array<unsigned char, 16>;

AddressBytes mapped(const in_addr& ipv4) {
    AddressBytes bytes{};
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &ipv4, sizeof ipv4);
    return bytes;
}

// A server's address as the proxy connects to it (the listed servers read
// as their connection reads them).
AddressBytes bytes_of(const std::string& text) {
    const SocketAddress address = socket_address(text, network::smtp_port);
    if (address.family() == AF_INET) return mapped(reinterpret_cast<const sockaddr_in*>(address.get())->sin_addr);
    AddressBytes bytes{};
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_addr, bytes.size());
    return bytes;
}

struct SiteNetwork {
    AddressBytes bytes{};
    int prefix = address_bits;

    bool holds(const AddressBytes& address) const {
        const auto whole = static_cast<std::size_t>(prefix / 8);
        if (std::memcmp(bytes.data(), address.data(), whole) != 0) return false;
        const int rest = prefix % 8;
        if (rest == 0) return true;
        const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
        return (bytes[whole] & mask) == (address[whole] & mask);
    }
};

// A prefix length of at most three digits, no greater than most.
std::optional<int> read_prefix(std::string_view text, int most) {
    if (text.empty() || text.size() > 3) return std::nullopt;
    int value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        value = value * 10 + (digit - '0');
    }
    if (value > most) return std::nullopt;
    return value;
}

// ADDRESS or ADDRESS/PREFIX, numeric, of either family; nothing else.
std::optional<SiteNetwork> read_site_network(std::string_view word) {
    const auto slash = word.find('/');
    const std::string address(word.substr(0, slash));
    SiteNetwork network;
    int bits;
    in_addr ipv4{};
    in6_addr ipv6{};
    if (inet_pton(AF_INET, address.c_str(), &ipv4) == 1) {
        network.bytes = mapped(ipv4);
        bits = ipv4_bits;
    } else if (inet_pton(AF_INET6, address.c_str(), &ipv6) == 1) {
        std::memcpy(network.bytes.data(), &ipv6, network.bytes.size());
        bits = address_bits;
    } else {
        return std::nullopt;
    }
    if (slash == std::string_view::npos) return network;
    const auto prefix = read_prefix(word.substr(slash + 1), bits);
    if (!prefix) return std::nullopt;
    network.prefix = *prefix + (bits == ipv4_bits ? ipv4_mapped_bits : 0);
    return network;
}

std::string_view trimmed(std::string_view line) {
    constexpr std::string_view blanks = " \t\r";
    const auto start = line.find_first_not_of(blanks);
    if (start == std::string_view::npos) return {};
    return line.substr(start, line.find_last_not_of(blanks) - start + 1);
}

// What the daemon read at start, inherited by every session.
std::vector<SiteNetwork> further_site_servers;
bool site_servers_unreadable = false;
std::string site_servers_file;

std::string further_reason(const AddressBytes& address) {
    if (site_servers_unreadable) return "the site's servers are not known: " + site_servers_file + " has a wrong line";
    for (const auto& network : further_site_servers)
        if (network.holds(address)) return "it is a site server named in " + site_servers_file;
    return {};
}

std::string listed_reason(const std::vector<RelayDomain>& relay_domains, const AddressBytes& address) {
    for (const auto& entry : relay_domains)
        if (!entry.server.empty() && bytes_of(entry.server) == address) return "it is the listed server of " + entry.domain;
    return {};
}

// The DNS's word on one relay domain: a reason, or empty.
std::string exchanger_reason(const RelayDomain& entry, const AddressBytes& address, vstring* why) {
    std::vector<std::string> addresses;
    const int status = mail_server_addresses(entry.domain.c_str(), addresses, why);
    for (const auto& text : addresses)
        if (bytes_of(text) == address) return "it is an address of a mail server of " + entry.domain;
    if (status != DNS_RES_OK)
        return "the mail servers of " + entry.domain + " are not known (" + vstring_str(why) + "): taken for one";
    return {};
}

}  // namespace

std::vector<std::string> read_site_servers_from(const char* file) {
    further_site_servers.clear();
    site_servers_unreadable = false;
    site_servers_file = file;
    std::vector<std::string> problems;
    std::ifstream input(file);
    std::string line;
    for (int number = 1; std::getline(input, line); ++number) {
        const std::string_view word = trimmed(line);
        if (word.empty() || word.front() == '#') continue;
        if (const auto network = read_site_network(word)) {
            further_site_servers.push_back(*network);
            continue;
        }
        site_servers_unreadable = true;
        problems.push_back("no TLS passes through to any server: " + std::string(file) + " line " +
                           std::to_string(number) + " holds \"" + std::string(word.substr(0, shown_line)) +
                           "\", not an address or ADDRESS/PREFIX");
    }
    return problems;
}

std::string site_server_reason(const std::vector<RelayDomain>& relay_domains, const std::string& address) {
    const AddressBytes server = bytes_of(address);
    if (auto reason = further_reason(server); !reason.empty()) return reason;
    if (auto reason = listed_reason(relay_domains, server); !reason.empty()) return reason;
    const platform::StepDeadline decision(timeouts::site_server_decision_seconds);
    vstring* why = vstring_alloc(why_size);
    std::string reason;
    for (const auto& entry : relay_domains) {
        reason = exchanger_reason(entry, server, why);
        if (!reason.empty()) break;
    }
    vstring_free(why);
    return reason;
}

}  // namespace tarnwick
