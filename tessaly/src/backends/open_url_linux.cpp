#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

#include "handlers.h"

extern char** environ;

namespace tessaly {

// xdg-open hands the address to the desktop's browser and returns.
bool open_url(const std::string& url) {
    char program[] = "xdg-open";
    std::string address = url;
    char* argv[] = {program, address.data(), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, program, nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace tessaly
