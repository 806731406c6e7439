#include "platform/program_output.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/deadline.hpp"

extern char** environ;

namespace tarnwick::platform {

namespace {

// The file actions of one start: output and error output into the pipe,
// the input from the file when there is one.
class SpawnActions {
public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    bool prepare(int pipe_write, const char* input_path) {
        if (!ok_) return false;
        if (input_path && posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, input_path, O_RDONLY, 0) != 0)
            return false;
        return posix_spawn_file_actions_adddup2(&actions_, pipe_write, STDOUT_FILENO) == 0 &&
               posix_spawn_file_actions_adddup2(&actions_, pipe_write, STDERR_FILENO) == 0;
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// Waits until a descriptor has the events, within the step's time.
bool ready_in_time(int fd) {
    pollfd watch{fd, POLLIN, 0};
    int ready;
    do ready = poll(&watch, 1, bounded_wait_ms(-1));
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

pid_t reap(pid_t pid, int& status) {
    pid_t done;
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return done;
}

}  // namespace

ProgramOutput::ProgramOutput(const char* const argv[], const char* input_path) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    UniqueFd read_end(ends[0]), write_end(ends[1]);
    SpawnActions actions;
    if (!actions.prepare(write_end.get(), input_path)) return;
    // The program starts with no signal blocked, whatever this process holds back.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    // The program's own argument vector is not changed by the call.
    const int spawned = posix_spawn(&pid, argv[0], actions.get(), &attributes, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return;
    pid_ = pid;
    output_ = std::move(read_end);
}

ProgramOutput::~ProgramOutput() { finish(); }

void ProgramOutput::kill_for_time() {
    if (pid_ <= 0 || timed_out_) return;
    timed_out_ = true;
    (void)kill(pid_, SIGKILL);
}

bool ProgramOutput::fill() {
    if (start_ < end_) return true;
    if (!output_) return false;
    if (!ready_in_time(output_.get())) {
        kill_for_time();
        return false;
    }
    ssize_t got;
    do got = read(output_.get(), block_, sizeof block_);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    start_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
}

bool ProgramOutput::next_line(char* buffer, std::size_t size) {
    if (size == 0) return false;
    std::size_t stored = 0;
    while (stored + 1 < size && fill()) {
        const std::size_t room = size - 1 - stored;
        const std::size_t available = std::min(end_ - start_, room);
        const void* feed = std::memchr(block_ + start_, '\n', available);
        const std::size_t take = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - (block_ + start_)) + 1
                                      : available;
        std::memcpy(buffer + stored, block_ + start_, take);
        stored += take;
        start_ += take;
        if (feed) break;
    }
    buffer[stored] = '\0';
    return stored > 0 && !timed_out_;
}

int ProgramOutput::finish() {
    if (pid_ <= 0) return status_;
    // The rest of the output is not wanted: a program that still writes gets SIGPIPE.
    output_.reset();
    // The program's end is awaited within the step's time, through a descriptor for it.
    if (deadline_remaining_ms() >= 0) {
        UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
        if (process && !ready_in_time(process.get())) kill_for_time();
        if (!process && deadline_passed()) kill_for_time();
    }
    int status = 0;
    if (reap(pid_, status) == pid_ && WIFEXITED(status) && !timed_out_) status_ = WEXITSTATUS(status);
    pid_ = -1;
    return status_;
}

}  // namespace tarnwick::platform
