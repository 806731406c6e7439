#include "daemon/accept_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/limits.hpp"
#include "common/network.hpp"
#include "common/paths.hpp"
#include "common/replies.hpp"
#include "common/timeouts.hpp"
#include "daemon/bayes_ready.hpp"
#include "daemon/connection_rate.hpp"
#include "daemon/gateway_header.hpp"
#include "daemon/operator_settings.hpp"
#include "daemon/spare_child.hpp"
#include "daemon/status_listener.hpp"
#include "daemon/status_page.hpp"
#include "events/metrics_exposition.hpp"
#include "events/shared_figures.hpp"
#include "net/socket_address.hpp"
#include "net/tls.hpp"
#include "policy/relay_networks.hpp"
#include "scan/callback_cache.hpp"
#include "session/block_list_cache.hpp"
#include "session/block_list_setting.hpp"
#include "trace/process_values.hpp"
#include "trace/trace_log.hpp"
#include "platform/child_exits.hpp"
#include "platform/client_address_sockets.hpp"
#include "platform/client_key.hpp"
#include "platform/kernel_facilities.hpp"
#include "platform/page_prefault.hpp"
#include "platform/privileges.hpp"
#include "platform/session_slots.hpp"
#include "platform/unique_fd.hpp"
#include "policy/client_rates.hpp"
#include "net/line_io.hpp"
#include "session/session.hpp"

namespace tarnwick {

namespace {

constexpr int timeout_exit_status = 255;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The accept loop's own: the listener, the sessions and their places, the
// spare and the wait for ended children.
struct Daemon {
    Daemon(int ipv4, int ipv6, UniqueFd status_socket) : listeners{ipv4, ipv6}, status(std::move(status_socket)) {}
    int listeners[2];  // IPv4 and IPv6 (-1: none)
    StatusListener status;  // the figures' HTTP listener, when the operator asked for one
    SharedFigures figures;
    CallbackCache callback_cache;  // the senders' servers' words, for every session
    // The block lists' answers, for every session; made only when lists are named.
    std::unique_ptr<BlockListCache> block_list_cache =
        block_list_settings().lists.empty() ? nullptr : std::make_unique<BlockListCache>();
    std::time_t start_time = std::time(nullptr);
    platform::SessionSlots slots;
    std::vector<std::pair<pid_t, int>> sessions;  // each live session and its place
    SpareChild spare;
    platform::ChildExits child_exits;
    ClientShare share = client_share();
    RelayNetworks relay_networks{paths::policy_dir};  // who is exempt from the share
    RateTables rates;  // connections and mails a minute per client

    // In a forked child: what belongs to the daemon alone is let go.
    void release_in_child() {
        for (const int listener : listeners)
            if (listener >= 0) close(listener);
        status = StatusListener(UniqueFd());
        spare.drop_inherited();
        child_exits.release_in_child();
    }
    // Sessions that serve a client count against the limit; sessions that
    // are done with their client and only finish with their server do not.
    bool at_limit() const { return slots.serving() >= limits::max_children; }
};

// The daemon's places, inherited by every session it forks.
platform::SessionSlots* daemon_slots = nullptr;

// Reaps every finished child, removes what it left in the spool directory
// and frees its place. A spare that ended without a connection had none.
void reap_children(Daemon& daemon) {
    pid_t child;
    while ((child = waitpid(-1, nullptr, WNOHANG)) > 0) {
        if (daemon.spare.was_spare(child)) continue;
        if (process_values.spool_usable) remove_child_spool_files(paths::spool_dir, child);
        const auto session = std::find_if(daemon.sessions.begin(), daemon.sessions.end(),
                                           [child](const auto& entry) { return entry.first == child; });
        if (session == daemon.sessions.end()) continue;
        daemon.slots.free(session->second);
        daemon.sessions.erase(session);
    }
}

// Sessions done with their clients finish within seconds, but a client that
// connects fast enough can still fill every place with them. Those places
// are never worth a serving client's: when none is free, the oldest such
// session is ended and reaped at once, and its place taken.
int free_a_released_place(Daemon& daemon, const platform::ClientKey& client) {
    const auto finishing = std::find_if(daemon.sessions.begin(), daemon.sessions.end(),
                                        [&daemon](const auto& entry) { return daemon.slots.released(entry.second); });
    if (finishing == daemon.sessions.end()) return -1;
    const auto [pid, slot] = *finishing;
    debug_log1("every place taken: session %d, done with its client, is ended", static_cast<int>(pid));
    (void)kill(pid, SIGKILL);
    (void)waitpid(pid, nullptr, 0);
    if (process_values.spool_usable) remove_child_spool_files(paths::spool_dir, pid);
    daemon.sessions.erase(finishing);
    daemon.slots.free(slot);
    return daemon.slots.take(client);
}

void refuse_connection(int client, const char* reply) {
    send_line(client, reply, limits::max_children);
    close(client);
}

// Whether the session's connections from its client's address need sockets
// that only CAP_NET_ADMIN can make: with the transparent source, and with
// the appliance kernel's option for an IPv4 client.
bool needs_client_address_sockets(const sockaddr_storage& client) {
    return process_values.transparent_source || (platform::hands_client_address() && client.ss_family == AF_INET);
}

// Those sockets, made with the capability that the daemon keeps permitted
// for this alone.
void make_client_address_sockets(const sockaddr_storage& client) {
    (void)platform::take_up_net_admin();
    const std::size_t made = platform::make_client_address_sockets(client, process_values.transparent_source != 0,
                                                                   limits::client_address_sockets);
    if (made < limits::client_address_sockets)
        debug_log1("%zu of %zu sockets for connections from the client's address made (%s)", made,
                   limits::client_address_sockets, std::strerror(errno));
}

// Before a session reads a byte of its client it makes what only
// CAP_NET_ADMIN can make, and then gives up every capability for good: a
// session that a hostile mail takes over cannot change the firewall. A
// daemon that kept root (the operator's choice) keeps it in its sessions.
bool ready_without_capabilities(int client) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(client, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && needs_client_address_sockets(peer))
        make_client_address_sockets(peer);
    if (geteuid() == 0) return true;
    const std::string problem = platform::shed_capabilities();
    if (problem.empty()) return true;
    debug_log1("session not served: %s", problem.c_str());
    return false;
}

// The life of a session child once it has its connection and its place.
[[noreturn]] void serve_session(int client, int slot) {
    platform::hold_session_slot(daemon_slots, slot);
    debug_log1("child connection received");
    if (!ready_without_capabilities(client)) {
        refuse_connection(client, replies::unavailable);
        std::exit(0);
    }
    handle_connection(client);
    std::exit(0);
}

// Without a spare that takes the connection, a child is forked for it.
pid_t fork_session(Daemon& daemon, int client, int slot) {
    const pid_t pid = fork();
    if (pid == 0) {
        daemon.release_in_child();
        serve_session(client, slot);
    }
    return pid;
}

pid_t hand_to_spare(int client, SpareChild& spare, int slot) {
    if (!spare.offer(client, process_values.bayes_ready, slot)) return -1;
    return spare.offer_taken();
}

// A new spare is forked only in a quiet moment: right after a hand-over the
// fork would compete with the session that has just begun, and a connection
// already waiting is served at once by a fork of its own.
void make_spare_when_quiet(Daemon& daemon) {
    if (daemon.spare.waiting() || platform::connection_within(daemon.listeners, timeouts::spare_fork_quiet_milliseconds))
        return;
    daemon.spare.make_ready([&daemon] { daemon.release_in_child(); }, serve_session);
}

// A client over its connections a minute hears so from the daemon itself:
// no session process is started for it.
bool refused_for_rate(Daemon& daemon, int client, const sockaddr_storage& peer, const platform::ClientKey& key) {
    if (connection_rate_admits(peer, key, daemon.rates.connections, daemon.relay_networks)) return false;
    send_line(client, "%s", replies::connection_rate_exceeded);
    close(client);
    daemon.figures.count_connection(ConnectionResult::refused_rate);
    daemon.figures.count_rate_refusal(RateLimit::connections);
    return true;
}


// One client may hold its share of the places and no more, so that it cannot
// keep the site's other senders out. The places are counted afresh at each
// connection (a session's share comes back with its place, however it
// ended); whether the client may relay by its network, which exempts it
// unless the operator counts such clients too, is asked only of a client at
// its share. A share of every place is none: the limit alone holds then.
bool over_share(Daemon& daemon, const platform::ClientKey& key, const sockaddr_storage& peer) {
    if (daemon.share.places >= limits::max_children) return false;
    const int held = daemon.slots.serving_for(key);
    if (held < daemon.share.places) return false;
    if (!daemon.share.relaying_counted && daemon.relay_networks.allows(address_text(peer).c_str())) return false;
    debug_log1("client %s holds %d places, its share of %d: new connection refused",
               platform::client_key_text(key).c_str(), held, daemon.share.places);
    return true;
}

void serve_connection(Daemon& daemon, int client, const sockaddr_storage& peer) {
    const platform::ClientKey key = platform::client_key(peer);
    if (refused_for_rate(daemon, client, peer, key)) return;
    reap_children(daemon);
    if (over_share(daemon, key, peer)) {
        refuse_connection(client, replies::client_share_reached);
        daemon.figures.count_connection(ConnectionResult::refused_share);
        return;
    }
    // Places beyond the limit are for sessions that finish with their servers.
    int slot = daemon.at_limit() ? -1 : daemon.slots.take(key);
    if (slot < 0 && !daemon.at_limit()) slot = free_a_released_place(daemon, key);
    if (slot < 0) {
        debug_log1("max clients (%d) reached, new connection dropped", limits::max_children);
        refuse_connection(client, replies::max_clients);
        daemon.figures.count_connection(ConnectionResult::refused_limit);
        return;
    }
    check_bayes_ready();
    debug_log1("forking");
    pid_t pid = hand_to_spare(client, daemon.spare, slot);
    if (pid < 0) pid = fork_session(daemon, client, slot);
    if (pid < 0) {
        daemon.slots.free(slot);
        debug_log1("fork failed!");
        refuse_connection(client, replies::fork_failed);
        return;
    }
    daemon.sessions.emplace_back(pid, slot);
    daemon.figures.count_connection(ConnectionResult::served);
    close(client);
}

DaemonFigures daemon_figures(const Daemon& daemon) {
    return DaemonFigures{daemon.slots.serving(), limits::max_children, daemon.start_time};
}

// The DNS block lists' zones, as their figures are labelled.
std::vector<std::string> block_list_zones() {
    std::vector<std::string> zones;
    for (const BlockList& list : block_list_settings().lists) zones.push_back(list.zone);
    return zones;
}

std::string not_found() { return http_response(404, "text/plain; charset=utf-8", "not found: try / or /metrics\n"); }

// GET /metrics and GET / are all there is.
std::string answer_status_request(const Daemon& daemon, const HttpRequest& request) {
    if (request.path != "/metrics" && request.path != "/") return not_found();
    if (request.method != "GET")
        return http_response(405, "text/plain; charset=utf-8", "only GET\n", "Allow: GET\r\n");
    const std::time_t now = std::time(nullptr);
    const FigureSnapshot figures = daemon.figures.snapshot(now);
    if (request.path == "/metrics")
        return http_response(200, metrics_content_type, metrics_exposition(figures, daemon_figures(daemon), block_list_zones()));
    return http_response(200, "text/html; charset=utf-8", status_page(figures, daemon_figures(daemon), now));
}

// The loop wakes for the figures' clients' time limits and, so that each
// hour of the chart gets its own mails, at the start of every hour.
int status_wait_ms(const Daemon& daemon) {
    if (!daemon.status) return -1;
    const std::time_t now = std::time(nullptr);
    const auto to_next_hour = static_cast<int>((seconds_per_hour - now % seconds_per_hour) * 1000);
    const int client_ms = daemon.status.next_deadline_ms(platform::Clock::now());
    return client_ms < 0 ? to_next_hour : std::min(client_ms, to_next_hour);
}

// The loop wakes for the status page's hour and for the next ticket key too.
int loop_wait_ms(const Daemon& daemon) {
    const int status_ms = status_wait_ms(daemon);
    const int key_ms = tls_ticket_key_wait_ms();
    if (status_ms < 0 || key_ms < 0) return std::max(status_ms, key_ms);
    return std::min(status_ms, key_ms);
}

}  // namespace

void on_alarm(int) {
    if (process_values.current_spool_path[0] != '\0') unlink(process_values.current_spool_path);
    debug_log3_from_signal("Time out....");
    _exit(timeout_exit_status);
}

void remove_child_spool_files(const char* spool_dir, pid_t child) {
    const std::string prefix = "smtp." + std::to_string(child) + ".";
    std::unique_ptr<DIR, DirCloser> dir(opendir(spool_dir));
    if (!dir) return;
    while (const dirent* entry = readdir(dir.get())) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        (void)unlinkat(dirfd(dir.get()), entry->d_name, 0);
    }
}

int proxy_bind(const char** failed_step) {
    const auto fail = [&](const char* trace, const char* step) {
        const int error = errno;
        debug_log1("%s", trace);
        if (failed_step) *failed_step = step;
        errno = error;
        return -1;
    };
    debug_log1("creating the SMTP PROXY socket");
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return fail("create socket error", "socket");
    debug_log1("configuring socket (%d)", listener.get());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(network::smtp_port);
    debug_log1("making address reusable");
    const int reuse = 1;
    if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
        return fail("set socket options error", "setsockopt");
    debug_log1("binding to port %d", network::smtp_port);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail("bind socket error", "bind");
    debug_log1("beginning listen");
    if (listen(listener.get(), limits::listen_backlog) != 0) return fail("listen failed", "listen");
    debug_log1("proxy_bind completed successfully (socket=%d)", listener.get());
    return listener.release();
}

int proxy_bind_ipv6() {
    UniqueFd listener(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return -1;
    const int on = 1;
    // IPv4 connections keep their own listener.
    if (setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
        setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return -1;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(network::smtp_port);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), limits::listen_backlog) != 0)
        return -1;
    debug_log1("IPv6 listener ready (socket=%d)", listener.get());
    return listener.release();
}

int proxy_accept(int listener, sockaddr_storage* peer) {
    sockaddr_storage ignored{};
    sockaddr_storage& address = peer ? *peer : ignored;
    for (;;) {
        socklen_t length = sizeof address;
        const int client = accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (client >= 0) return client;
        if (errno == EINTR) continue;
        debug_log1("accept failed!");
        return -1;
    }
}

void run_daemon(int listener, int ipv6_listener, UniqueFd status_listener) {
    build_gateway_header();
    debug_log1("setting alarm signal handler");
    std::signal(SIGALRM, on_alarm);
    Daemon daemon(listener, ipv6_listener, std::move(status_listener));
    daemon_slots = &daemon.slots;
    use_shared_figures(&daemon.figures);
    use_callback_cache(&daemon.callback_cache);
    use_block_list_cache(daemon.block_list_cache.get());
    use_rate_tables(&daemon.rates);
    const HttpResponder respond = [&daemon](const HttpRequest& request) {
        return answer_status_request(daemon, request);
    };
    std::vector<pollfd> status_watches;
    platform::mark_start_up_heap();
    debug_log1("beginning accept loop");
    for (;;) {
        // A spare forked before a new ticket key holds only the old ones.
        if (tls_rotate_ticket_key()) daemon.spare.retire_waiting();
        make_spare_when_quiet(daemon);
        daemon.figures.mark_hours(std::time(nullptr));
        status_watches.clear();
        if (daemon.status) daemon.status.add_watches(status_watches);
        // A session that ended is reaped at once, its spool files removed and
        // its place freed, instead of waiting as a zombie for the next connection.
        const platform::LoopEvent event = platform::wait_for_connection_or_child(
            daemon.listeners, daemon.child_exits, status_watches, loop_wait_ms(daemon));
        if (daemon.status) {
            daemon.figures.mark_hours(std::time(nullptr));
            daemon.status.serve(status_watches.data(), status_watches.size(), respond);
        }
        if (event.child_exit) {
            daemon.child_exits.drain();
            reap_children(daemon);
            continue;
        }
        if (event.listener < 0) continue;
        debug_log1("calling proxy_accept\n");
        sockaddr_storage peer{};
        const int client = proxy_accept(event.listener, &peer);
        if (client < 0) {
            debug_log1("client accept failed (%d:%s)", errno, std::strerror(errno));
            continue;
        }
        serve_connection(daemon, client, peer);
    }
}

}  // namespace tarnwick
