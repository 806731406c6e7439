#include "platform/program_output.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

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

}  // namespace

ProgramOutput::ProgramOutput(const char* const argv[], const char* input_path) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    UniqueFd read_end(ends[0]), write_end(ends[1]);
    SpawnActions actions;
    if (!actions.prepare(write_end.get(), input_path)) return;
    pid_t pid;
    // The program's own argument vector is not changed by the call.
    if (posix_spawn(&pid, argv[0], actions.get(), nullptr, const_cast<char* const*>(argv), environ) != 0) return;
    pid_ = pid;
    write_end.reset();
    output_ = fdopen(read_end.get(), "r");
    if (output_) read_end.release();
}

ProgramOutput::~ProgramOutput() {
    if (output_) std::fclose(output_);
    if (pid_ <= 0) return;
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace tarnwick::platform
