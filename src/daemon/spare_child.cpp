#include "daemon/spare_child.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "common/timeouts.hpp"
#include "platform/descriptor_passing.hpp"
#include "platform/kernel_facilities.hpp"
#include "platform/page_prefault.hpp"
#include "trace/process_values.hpp"

namespace tarnwick {

namespace {

// What travels with the client socket.
struct Handover {
    int bayes_ready;
    int slot;
};

constexpr char taken_mark = 'T';

// A waiting spare is listed under a name of its own, so that neither an
// operator nor a count of sessions takes it for one.
constexpr const char* spare_process_name = "tarnwick-spare";
constexpr const char* session_process_name = "tarnwick";

// The spare's whole life: wait for a connection, claim it, serve it. A spare
// left waiting makes its pages its own, so that the session it will serve
// meets no page faults; under a steady stream of connections that work would
// only compete with the sessions, so it waits for a quiet moment.
[[noreturn]] void run_spare(int link, platform::SharedClaim& claim, SpareChild::ServeConnection serve) {
    platform::set_process_name(spare_process_name);
    if (!platform::readable_within(link, timeouts::spare_quiet_milliseconds)) platform::prefault_own_pages();
    Handover handover{};
    UniqueFd client;
    // The daemon closing its end (it ended) leaves nothing to wait for.
    if (platform::receive_descriptor(link, &handover, sizeof handover, client) != 0 || !claim.claim()) _exit(0);
    (void)send(link, &taken_mark, 1, MSG_NOSIGNAL);
    close(link);
    platform::set_process_name(session_process_name);
    process_values.bayes_ready = handover.bayes_ready;
    serve(client.release(), handover.slot);
    std::exit(0);
}

// Waits for the spare's word that it took the connection.
bool taken_in_time(int link) {
    char mark = 0;
    return platform::readable_within(link, timeouts::spare_take_milliseconds) &&
           recv(link, &mark, 1, MSG_DONTWAIT) == 1 && mark == taken_mark;
}

}  // namespace

void SpareChild::make_ready(const std::function<void()>& release_in_child, ServeConnection serve) {
    if (waiting_.pid > 0) return;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    UniqueFd parent_end(ends[0]), child_end(ends[1]);
    auto claim = std::make_unique<platform::SharedClaim>();
    if (!*claim) return;
    const pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
        parent_end.reset();
        release_in_child();
        run_spare(child_end.get(), *claim, serve);
    }
    waiting_.pid = pid;
    waiting_.link = std::move(parent_end);
    waiting_.claim = std::move(claim);
}

bool SpareChild::offer(int client, int bayes_ready, int slot) {
    if (waiting_.pid <= 0) return false;
    offered_ = std::move(waiting_);
    waiting_ = Waiting{};
    const Handover handover{bayes_ready, slot};
    offered_.claim->offer();
    // A spare that is gone shows itself when the offer is settled.
    (void)platform::send_descriptor(offered_.link.get(), client, &handover, sizeof handover);
    return true;
}

pid_t SpareChild::offer_taken() {
    Waiting spare = std::move(offered_);
    offered_ = Waiting{};
    if (spare.pid <= 0) return -1;
    if (taken_in_time(spare.link.get())) return spare.pid;
    // Not taken in time: withdrawn unless the spare claimed it meanwhile.
    if (!spare.claim->withdraw()) return spare.pid;
    kill(spare.pid, SIGKILL);
    retired_.push_back(spare.pid);
    return -1;
}

void SpareChild::retire_waiting() {
    if (waiting_.pid <= 0) return;
    kill(waiting_.pid, SIGKILL);
    retired_.push_back(waiting_.pid);
    waiting_ = Waiting{};
}

void SpareChild::drop_inherited() {
    waiting_.link.reset();
    offered_.link.reset();
}

bool SpareChild::was_spare(pid_t reaped) {
    if (reaped == waiting_.pid) {
        waiting_ = Waiting{};
        return true;
    }
    const auto found = std::find(retired_.begin(), retired_.end(), reaped);
    if (found == retired_.end()) return false;
    retired_.erase(found);
    return true;
}

}  // namespace tarnwick
