/*
 * Runs a program to its end with the given arguments and environment and returns what it wrote to
 * standard output. A line is added when it exits abnormally or nonzero, or when it outlives the
 * deadline and is killed. Output is read from a pipe until end of file. The child is then reaped
 * by polling waitpid until the same deadline. An overrunning child is killed together with its
 * whole process group. An empty result means a zero exit with no output.
 */
#include "testing/run_to_end.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace testing_support {
namespace {

// Builds the null-terminated char* array that posix_spawn takes; the pointers point into texts, so
// texts must outlive the result and must not be resized.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

std::string run_to_end(const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment,
                       std::chrono::milliseconds limit) {
    // Local copies, because posix_spawnp takes non-const char* arrays.
    std::vector<std::string> argument_texts = arguments;
    std::vector<std::string> environment_texts = environment;
    std::vector<char*> argv = pointers(argument_texts);
    std::vector<char*> envp = pointers(environment_texts);
    int fds[2];
    // Close-on-exec keeps both ends out of the child, except for the duplicate of the write end
    // that the file action places on its standard output.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // A group of its own, so that a stuck client goes with whatever it started.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string output;
    // If spawning fails, only the read end is closed and the empty output is returned.
    if (rc == 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool stuck = false;
        for (;;) {
            // Rounding up means a remainder under a millisecond still waits 1 ms instead of timing
            // out at once.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{fds[0], POLLIN, 0};
            const int ready =
                ::poll(&readable, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (ready < 0 && errno == EINTR)
                continue;
            // A poll timeout means the deadline passed with the pipe still open.
            if (ready == 0) {
                stuck = true;
                break;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero is end of file; a read error other than EINTR also ends reading.
            if (n <= 0)
                break;
            output.append(buffer, static_cast<std::size_t>(n));
        }
        // A client may close its output and still not end; it has until the same deadline.
        int status = 0;
        // Polls every 5 ms, because a blocking waitpid could not honour the deadline.
        while (!stuck) {
            const pid_t ended = ::waitpid(pid, &status, WNOHANG);
            if (ended == pid || (ended < 0 && errno != EINTR))
                break;
            if (std::chrono::steady_clock::now() >= deadline)
                stuck = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (stuck) {
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (stuck)
            output +=
                "did not end within " + std::to_string(limit.count()) + " ms and was killed\n";
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            output += "exit status " + std::to_string(status) + "\n";
    }
    ::close(fds[0]);
    return output;
}

} // namespace testing_support
