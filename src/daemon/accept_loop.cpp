#include "daemon/accept_loop.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/limits.hpp"
#include "common/network.hpp"
#include "common/paths.hpp"
#include "common/replies.hpp"
#include "common/timeouts.hpp"
#include "daemon/bayes_ready.hpp"
#include "daemon/gateway_header.hpp"
#include "daemon/operator_settings.hpp"
#include "daemon/spare_child.hpp"
#include "trace/process_values.hpp"
#include "trace/trace_log.hpp"
#include "platform/kernel_facilities.hpp"
#include "platform/unique_fd.hpp"
#include "net/line_io.hpp"
#include "session/session.hpp"

namespace tarnwick {

namespace {

constexpr int timeout_exit_status = 255;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Reaps every finished child and removes what it left in the spool directory.
// A spare that ended without a connection was never counted.
void reap_children(int& child_count, SpareChild& spare) {
    pid_t child;
    while ((child = waitpid(-1, nullptr, WNOHANG)) > 0) {
        if (spare.was_spare(child)) continue;
        if (process_values.spool_usable) remove_child_spool_files(paths::spool_dir, child);
        --child_count;
    }
}

void refuse_connection(int client, const char* reply) {
    send_line(client, reply, limits::max_children);
    close(client);
}

// The life of a session child once it has its connection.
[[noreturn]] void serve_session(int client) {
    debug_log1("child connection received");
    handle_connection(client);
    std::exit(0);
}

// Without a spare that takes the connection, a child is forked for it.
pid_t fork_session(int listener, int client, SpareChild& spare) {
    const pid_t pid = fork();
    if (pid == 0) {
        close(listener);
        spare.drop_inherited();
        serve_session(client);
    }
    return pid;
}

pid_t hand_to_spare(int client, SpareChild& spare) {
    if (!spare.offer(client, process_values.bayes_ready)) return -1;
    return spare.offer_taken();
}

// A new spare is forked only in a quiet moment: right after a hand-over the
// fork would compete with the session that has just begun, and a connection
// already waiting is served at once by a fork of its own.
void make_spare_when_quiet(int listener, SpareChild& spare) {
    if (spare.waiting() || platform::readable_within(listener, timeouts::spare_fork_quiet_milliseconds)) return;
    spare.make_ready(listener, serve_session);
}

void serve_connection(int listener, int client, int& child_count, SpareChild& spare) {
    reap_children(child_count, spare);
    if (child_count >= limits::max_children) {
        debug_log1("max clients (%d) reached, new connection dropped", limits::max_children);
        refuse_connection(client, replies::max_clients);
        return;
    }
    check_bayes_ready();
    debug_log1("forking");
    pid_t pid = hand_to_spare(client, spare);
    if (pid < 0) pid = fork_session(listener, client, spare);
    if (pid < 0) {
        debug_log1("fork failed!");
        refuse_connection(client, replies::fork_failed);
        return;
    }
    ++child_count;
    close(client);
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

int proxy_bind() {
    debug_log1("creating the SMTP PROXY socket");
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) {
        debug_log1("create socket error");
        return -1;
    }
    debug_log1("configuring socket (%d)", listener.get());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(network::smtp_port);
    debug_log1("making address reusable");
    const int reuse = 1;
    if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        debug_log1("set socket options error");
        return -1;
    }
    debug_log1("binding to port %d", network::smtp_port);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        debug_log1("bind socket error");
        return -1;
    }
    debug_log1("beginning listen");
    if (listen(listener.get(), limits::listen_backlog) != 0) {
        debug_log1("listen failed");
        return -1;
    }
    debug_log1("proxy_bind completed successfully (socket=%d)", listener.get());
    return listener.release();
}

int proxy_accept(int listener) {
    sockaddr_in peer{};
    for (;;) {
        socklen_t length = sizeof peer;
        const int client = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (client >= 0) return client;
        if (errno == EINTR) continue;
        debug_log1("accept failed!");
        return -1;
    }
}

void run_daemon() {
    build_gateway_header();
    open_trace_log();
    for (const auto& problem : operator_setting_problems()) debug_log1("%s", problem.c_str());
    if (!process_values.spool_usable) debug_log1("spool directory %s is not safe: captured mail fails", paths::spool_dir);
    debug_log1("calling proxy_bind()");
    const int listener = proxy_bind();
    if (listener < 0) {
        debug_log1("server_socket failed -- quitting");
        return;
    }
    debug_log1("setting alarm signal handler");
    std::signal(SIGALRM, on_alarm);
    int child_count = 0;
    SpareChild spare;
    debug_log1("beginning accept loop");
    for (;;) {
        make_spare_when_quiet(listener, spare);
        debug_log1("calling proxy_accept\n");
        const int client = proxy_accept(listener);
        if (client < 0) {
            debug_log1("client accept failed (%d:%s)", errno, std::strerror(errno));
            continue;
        }
        serve_connection(listener, client, child_count, spare);
    }
}

}  // namespace tarnwick
