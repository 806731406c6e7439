#include "platform/child_answer.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::platform {

namespace {

constexpr int child_failed_status = 1;

constexpr int first_own_descriptor = 3;  // after standard input, output and error

// The child's side: it holds none of the parent's connections (a client
// whose connection the parent closes sees it closed), nothing of the
// parent's runs on its way out (no exit handlers, no destructors of the
// parent's objects), and it dies with its parent and by its own alarm when
// its time is up, so that no wait of its work outlives the bound even when
// nobody takes its answer.
[[noreturn]] void run_child(int write_end, pid_t parent, ChildAnswer::Work work, const std::string& argument,
                            int seconds) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(child_failed_status);
    if (write_end < first_own_descriptor) _exit(child_failed_status);
    if (write_end > first_own_descriptor)
        (void)close_range(first_own_descriptor, static_cast<unsigned>(write_end) - 1, 0);
    (void)close_range(static_cast<unsigned>(write_end) + 1, ~0U, 0);
    std::signal(SIGALRM, SIG_DFL);
    alarm(static_cast<unsigned>(seconds));
    const std::string answer = work(argument);
    std::size_t written = 0;
    while (written < answer.size()) {
        const ssize_t done = write(write_end, answer.data() + written, answer.size() - written);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) _exit(child_failed_status);
        written += static_cast<std::size_t>(done);
    }
    _exit(0);
}

int milliseconds_until(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1LL << 30));
}

}  // namespace

ChildAnswer::~ChildAnswer() { (void)end_child(); }

bool ChildAnswer::start(Work work, const std::string& argument, int seconds) {
    (void)end_child();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    UniqueFd read_end(ends[0]), write_end(ends[1]);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) run_child(write_end.get(), parent, work, argument, seconds);
    pid_ = pid;
    end_ = Clock::now() + std::chrono::seconds(seconds);
    answer_ = std::move(read_end);
    return true;
}

std::optional<std::string> ChildAnswer::take(std::size_t limit) {
    if (!answer_) return std::nullopt;
    std::string answer;
    bool whole = false;
    char block[512];
    for (;;) {
        pollfd watch{answer_.get(), POLLIN, 0};
        int ready;
        do ready = poll(&watch, 1, bounded_wait_ms(milliseconds_until(end_)));
        while (ready < 0 && errno == EINTR);
        if (ready <= 0) break;
        ssize_t got;
        do got = read(answer_.get(), block, sizeof block);
        while (got < 0 && errno == EINTR);
        if (got < 0) break;
        if (got == 0) {  // the child closed its end: the answer is whole
            whole = closing_ = true;
            break;
        }
        if (answer.size() + static_cast<std::size_t>(got) > limit) break;
        answer.append(block, static_cast<std::size_t>(got));
    }
    // The answer counts only when the child got to its end: one killed by its
    // time in the middle of the answer gave none.
    const bool finished = whole && end_child() == 0;
    if (!finished) return std::nullopt;
    return answer;
}

int ChildAnswer::end_child() {
    answer_.reset();
    if (pid_ <= 0) return -1;
    // A child that has closed its end is about to exit and is waited for; one
    // still at work is killed first.
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done == 0 && !closing_) (void)kill(pid_, SIGKILL);
    if (done == 0) {
        while ((done = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    closing_ = false;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tarnwick::platform
